#pragma once
// Tables derived at compile time from the bit rules of the cipher. Each one is in the
// form the literal transform walks: per input bit, the output bits it sets.
#include <array>
#include <cstdint>

#include "cipher/des_tables.h"

namespace zel {

// Register positions whose parity feeds the register: 0, 1, 2, 3, 5, 7 and 32.
inline constexpr std::uint64_t KEY_TAPS = 0x00000001000000AFull;

inline constexpr std::array<int, 7> KEY_TAP_POSITIONS = [] {
    std::array<int, 7> positions{};
    int n = 0;
    for (int t = 0; t < 64; ++t)
        if ((KEY_TAPS >> t) & 1) positions[n++] = t;
    return positions;
}();

// Expansion: output bit 6g+m is input bit (4g - 1 + m) mod 32.
inline constexpr std::array<std::uint64_t, 32> EXPAND_MASKS = [] {
    std::array<std::uint64_t, 32> masks{};
    for (int g = 0; g < 8; ++g)
        for (int m = 0; m < 6; ++m) masks[(4 * g - 1 + m + 32) % 32] |= 1ull << (6 * g + m);
    return masks;
}();

// P as printed, except that input bit 24 is routed to output bit 27, not 31.
inline constexpr int P_REROUTED_INPUT = 24;
inline constexpr int P_REROUTED_OUTPUT = 27;

inline constexpr std::array<std::uint32_t, 32> PERMUTE_MASKS = [] {
    std::array<std::uint32_t, 32> masks{};
    for (int j = 0; j < 32; ++j) {
        const int in = DES_P[j] - 1;
        masks[in] = 1u << (in == P_REROUTED_INPUT ? P_REROUTED_OUTPUT : j);
    }
    return masks;
}();

// Row of a 6-bit group: bit 5 then bit 0; column: bits 1-4.
constexpr int sbox_row(unsigned v) { return int(((v >> 4) & 2) | (v & 1)); }
constexpr int sbox_col(unsigned v) { return int((v >> 1) & 15); }

// The S-boxes flattened: entry v of box j is S(j+1)[row(v)][col(v)].
inline constexpr std::array<std::array<std::uint8_t, 64>, 8> SBOX_FLAT = [] {
    std::array<std::array<std::uint8_t, 64>, 8> flat{};
    for (int j = 0; j < 8; ++j)
        for (unsigned v = 0; v < 64; ++v) flat[j][v] = DES_SBOXES[j][sbox_row(v)][sbox_col(v)];
    return flat;
}();

}  // namespace zel
