#pragma once
// The block transform: four Feistel rounds whose round keys are bits 4r..4r+47 of the
// register, the round function being E, the S-boxes and P folded into eight table
// lookups.
#include <cstddef>
#include <cstdint>

#include "cipher/cipher_types.h"
#include "cipher/fast_tables.h"
#include "cipher/key_register.h"
#include "cipher/register_ops.h"

namespace zel {

// After rotating R left by one, E's group g is bits 4g..4g+5 of the word written
// twice side by side, so no expansion table is needed.
inline std::uint32_t round_function(std::uint32_t r, std::uint64_t k48) {
    const std::uint32_t x = (r << 1) | (r >> 31);
    const std::uint64_t e = x | (std::uint64_t(x) << 32);
    const auto& sp = SP_TABLES;
    return sp[0][(e ^ k48) & 63] | sp[1][((e >> 4) ^ (k48 >> 6)) & 63] |
           sp[2][((e >> 8) ^ (k48 >> 12)) & 63] | sp[3][((e >> 12) ^ (k48 >> 18)) & 63] |
           sp[4][((e >> 16) ^ (k48 >> 24)) & 63] | sp[5][((e >> 20) ^ (k48 >> 30)) & 63] |
           sp[6][((e >> 24) ^ (k48 >> 36)) & 63] | sp[7][((e >> 28) ^ (k48 >> 42)) & 63];
}

// round_function ignores key bits above 47, so round key r is just k >> 4r.
inline Block encode_block(Block in, KeyRegister k) {
    std::uint32_t l = in.w0, r = in.w1;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::uint32_t t = l ^ round_function(r, k >> (4 * round));
        l = r;
        r = t;
    }
    return {r, l};
}

inline Block decode_block(Block in, KeyRegister k) {
    std::uint32_t l = in.w0, r = in.w1;
    for (int round = ROUNDS - 1; round >= 0; --round) {
        const std::uint32_t t = l ^ round_function(r, k >> (4 * round));
        l = r;
        r = t;
    }
    return {r, l};
}

// Whole runs of blocks in place; *k is the key of the first block and is left at the
// key of the block after the last. These take the fastest kernel this CPU runs.
void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);

// The portable table kernel, one block after another.
void encode_blocks_table(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks_table(std::uint8_t* data, std::size_t count, KeyRegister* k);

using BlockRun = void (*)(std::uint8_t* data, std::size_t count, KeyRegister* k);

// A pair of block-run transforms, so that a pass can run on either implementation.
struct BlockKernel {
    BlockRun encode;
    BlockRun decode;
};

extern const BlockKernel FAST_KERNEL;     // dispatches at run time
extern const BlockKernel TABLE_KERNEL;
extern const BlockKernel BITSLICED_KERNEL;  // AVX2 only
extern const BlockKernel LITERAL_KERNEL;

}  // namespace zel
