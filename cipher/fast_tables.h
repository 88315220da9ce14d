#pragma once
// Lookup tables of the fast kernel, each built at compile time from the literal
// transform so that it cannot drift from it.
#include <array>
#include <cstdint>

#include "cipher/reference.h"

namespace zel {

// S-box j followed by P, for every 6-bit input. P routes input bits 5 and 24 both to
// output bit 27, so these partial results must be combined with OR, never XOR.
inline constexpr std::array<std::array<std::uint32_t, 64>, 8> SP_TABLES = [] {
    std::array<std::array<std::uint32_t, 64>, 8> t{};
    for (int j = 0; j < 8; ++j)
        for (unsigned v = 0; v < 64; ++v)
            t[j][v] = reference::permute(std::uint32_t(SBOX_FLAT[j][v]) << (4 * j));
    return t;
}();

// Once bits 61-63 are clear, which holds for every value advance_key returns, the OR
// that feeds bit 60 acts on a zero bit, so the 64 steps are linear over GF(2) on the
// low 61 bits. Column i is the image of bit i.
inline constexpr int LINEAR_KEY_BITS = 61;
inline constexpr std::uint64_t LINEAR_KEY_MASK = (1ull << LINEAR_KEY_BITS) - 1;

using KeyMatrix = std::array<std::uint64_t, LINEAR_KEY_BITS>;

inline constexpr KeyMatrix ADVANCE_MATRIX = [] {
    KeyMatrix m{};
    for (int i = 0; i < LINEAR_KEY_BITS; ++i) m[i] = reference::advance_key(1ull << i);
    return m;
}();

// The matrix applied a byte at a time: entry [b][v] is the image of v placed at byte b.
using KeyByteTables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr KeyByteTables byte_tables_of(const KeyMatrix& m) {
    KeyByteTables t{};
    for (int b = 0; b < 8; ++b)
        for (unsigned v = 0; v < 256; ++v) {
            std::uint64_t image = 0;
            for (int j = 0; j < 8; ++j) {
                const int bit = 8 * b + j;
                if ((v >> j) & 1 && bit < LINEAR_KEY_BITS) image ^= m[bit];
            }
            t[b][v] = image;
        }
    return t;
}

inline constexpr KeyByteTables ADVANCE_TABLES = byte_tables_of(ADVANCE_MATRIX);

}  // namespace zel
