#pragma once
// What every call checks of the caller's buffers before it writes.
#include <cstddef>
#include <cstdint>

namespace zel {

// Whether [a, a + a_size) and [b, b + b_size) share a byte; empty ranges share none.
// Compared as addresses, since the two buffers are usually separate objects.
inline bool buffers_overlap(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return x <= y ? y - x < a_size : x - y < b_size;
}

}  // namespace zel
