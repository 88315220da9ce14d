#include "platform/cpu.h"

#include <bit>

#include "platform/windows/native.h"

namespace zel {

unsigned usable_cpu_count() {
    // The process affinity mask, which `start /affinity` and job objects narrow.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return unsigned(std::popcount(process_mask));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? unsigned(info.dwNumberOfProcessors) : 1;
}

}  // namespace zel
