#pragma once

namespace zel {

// The number of processors this process may run on (at least 1).
unsigned usable_cpu_count();

}  // namespace zel
