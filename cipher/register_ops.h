#pragma once
// Register operations shared by the literal and the fast transform.
#include <cstdint>

#include "cipher/cipher_types.h"

namespace zel {

// k0 is the least significant byte.
constexpr KeyRegister load_key(const KeySetting& key) {
    KeyRegister k = 0;
    for (int i = 7; i >= 0; --i) k = k << 8 | key[i];
    return k;
}

constexpr std::uint64_t rotr64(std::uint64_t x, int n) { return n == 0 ? x : (x >> n) | (x << (64 - n)); }
constexpr std::uint64_t rotl64(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline constexpr std::uint64_t ROUND_KEY_MASK = 0x0000FFFFFFFFFFFFull;

constexpr std::uint64_t round_key(KeyRegister k, int r) { return rotr64(k, 4 * r) & ROUND_KEY_MASK; }

}  // namespace zel
