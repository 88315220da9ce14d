#pragma once
// The cipher's constant tables: the two taken from the DES standard as printed there,
// and the masks and flattened S-boxes derived from them at compile time by the bit
// rules of the cipher, in the form the reference transform walks (per input bit, the
// output bits it sets).
#include <array>
#include <cstdint>

namespace zel {

// S1..S8, each 4 rows of 16 columns.
using SBox = std::array<std::array<std::uint8_t, 16>, 4>;

inline constexpr std::array<SBox, 8> DES_SBOXES = {{
    {{{14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7},
      {0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8},
      {4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0},
      {15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13}}},
    {{{15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10},
      {3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5},
      {0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15},
      {13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9}}},
    {{{10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8},
      {13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1},
      {13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7},
      {1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12}}},
    {{{7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15},
      {13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9},
      {10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4},
      {3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14}}},
    {{{2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9},
      {14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6},
      {4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14},
      {11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3}}},
    {{{12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11},
      {10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8},
      {9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6},
      {4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13}}},
    {{{4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1},
      {13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6},
      {1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2},
      {6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12}}},
    {{{13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7},
      {1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2},
      {7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8},
      {2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11}}},
}};

// The permutation P, 1-based: output bit j comes from input bit DES_P[j-1].
inline constexpr std::array<std::uint8_t, 32> DES_P = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25,
};

// Bit rules.
// The Feistel rounds of a block.
inline constexpr int ROUNDS = 4;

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
