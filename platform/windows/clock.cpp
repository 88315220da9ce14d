#include "platform/clock.h"

#include "platform/windows/native.h"

namespace zel {

// The tick count: no system call, a resolution of 10 to 16 ms.
std::int64_t monotonic_ns() { return std::int64_t(GetTickCount64()) * 1'000'000; }

}  // namespace zel
