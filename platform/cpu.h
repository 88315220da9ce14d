#pragma once

namespace zel {

// The number of processors this process may run on (at least 1): those of its
// affinity mask, or fewer when its control group's CPU quota allows fewer. A fresh
// count costs about a dozen system calls.
unsigned usable_cpu_count();

// The same count, read again at most once a second: a call costs a clock read.
unsigned recent_cpu_count();

}  // namespace zel
