#pragma once
#include <cstdint>

namespace zel {

// A monotonic clock in nanoseconds, as cheap as the system offers; a resolution of a
// few milliseconds is enough for its use (pacing the progress line).
std::int64_t monotonic_ns();

}  // namespace zel
