#pragma once

namespace zel {

// The number of processors this process may run on (at least 1): those of its
// affinity mask, or fewer when its control group's CPU quota allows fewer.
unsigned usable_cpu_count();

}  // namespace zel
