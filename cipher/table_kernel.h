#pragma once
// The table kernel: four Feistel rounds whose round keys are bits 4r..4r+47 of the
// register, the round function being E, the S-boxes and P folded into eight table
// lookups. Portable; it also serves the runs shorter than a bitsliced batch.
#include <array>
#include <cstddef>
#include <cstdint>

#include "cipher/block_cipher.h"
#include "cipher/reference.h"

namespace zel::table {

// S-box j followed by P, for every 6-bit input, built from the reference transform so
// that it cannot drift from it. P routes input bits 5 and 24 both to output bit 27, so
// these partial results must be combined with OR, never XOR.
inline constexpr std::array<std::array<std::uint32_t, 64>, 8> SP_TABLES = [] {
    std::array<std::array<std::uint32_t, 64>, 8> t{};
    for (int j = 0; j < 8; ++j)
        for (unsigned v = 0; v < 64; ++v) t[j][v] = reference::permute(std::uint32_t(SBOX_FLAT[j][v]) << (4 * j));
    return t;
}();

// After rotating R left by one, E's group g is bits 4g..4g+5 of the word written
// twice side by side, so no expansion table is needed.
inline std::uint32_t round_function(std::uint32_t r, std::uint64_t k48) {
    const std::uint32_t x = (r << 1) | (r >> 31);
    const std::uint64_t e = x | (std::uint64_t(x) << 32);
    const auto& sp = SP_TABLES;
    return sp[0][(e ^ k48) & 63] | sp[1][((e >> 4) ^ (k48 >> 6)) & 63] | sp[2][((e >> 8) ^ (k48 >> 12)) & 63] |
           sp[3][((e >> 12) ^ (k48 >> 18)) & 63] | sp[4][((e >> 16) ^ (k48 >> 24)) & 63] |
           sp[5][((e >> 20) ^ (k48 >> 30)) & 63] | sp[6][((e >> 24) ^ (k48 >> 36)) & 63] |
           sp[7][((e >> 28) ^ (k48 >> 42)) & 63];
}

// round_function ignores key bits above 47, so round key r is just k >> 4r; decoding
// is the same rounds with the keys in reverse.
template <bool DECODE>
inline Block feistel_table(Block in, KeyRegister k) {
    std::uint32_t l = in.w0, r = in.w1;
    for (int step = 0; step < ROUNDS; ++step) {
        const int round = DECODE ? ROUNDS - 1 - step : step;
        const std::uint32_t t = l ^ round_function(r, k >> (4 * round));
        l = r;
        r = t;
    }
    return {r, l};
}

inline Block encode_block(Block in, KeyRegister k) { return feistel_table<false>(in, k); }
inline Block decode_block(Block in, KeyRegister k) { return feistel_table<true>(in, k); }

// The BlockRun contract.
void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);

}  // namespace zel::table
