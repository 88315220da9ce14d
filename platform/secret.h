#pragma once
#include <cstddef>

namespace zel {

// Overwrites a secret with zeros in a way the compiler may not drop as a dead store.
void wipe_secret(void* data, std::size_t n);

}  // namespace zel
