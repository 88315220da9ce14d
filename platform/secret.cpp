#include "platform/secret.h"

namespace zel {

// Stores through a volatile pointer are observable behaviour, so none may be dropped;
// this works on every system, where explicit_bzero and SecureZeroMemory each exist
// only on some.
void wipe_secret(void* data, std::size_t n) {
    auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) p[i] = 0;
}

}  // namespace zel
