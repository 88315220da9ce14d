#pragma once
// The S-boxes as multiplexer trees, derived from their tables: for each output bit
// and each value of inputs 2-5, the function left of inputs 0 and 1 is one of the 16
// two-input functions, named by its truth table.
#include <array>
#include <cstdint>

#include "cipher/tables.h"

namespace zel {

// [box][output bit][inputs 2-5 as a number] -> truth table over (bit 0 + 2 * bit 1).
using SBoxLeaves = std::array<std::array<std::array<std::uint8_t, 16>, 4>, 8>;

inline constexpr SBoxLeaves SBOX_LEAVES = [] {
    SBoxLeaves leaves{};
    for (int j = 0; j < 8; ++j)
        for (int n = 0; n < 4; ++n)
            for (unsigned high = 0; high < 16; ++high) {
                std::uint8_t table = 0;
                for (unsigned low = 0; low < 4; ++low)
                    table |= std::uint8_t(((SBOX_FLAT[j][low | high << 2] >> n) & 1) << low);
                leaves[j][n][high] = table;
            }
    return leaves;
}();

// Where P sends bit s of the S-box layer's output.
inline constexpr std::array<int, 32> PERMUTE_DEST = [] {
    std::array<int, 32> dest{};
    for (int s = 0; s < 32; ++s)
        for (int d = 0; d < 32; ++d)
            if (PERMUTE_MASKS[s] == 1u << d) dest[s] = d;
    return dest;
}();

}  // namespace zel
