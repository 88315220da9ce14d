#pragma once
// The cipher exactly as its rules read: the register stepped one bit at a time,
// expansion and permutation by walking the 32 input bits over mask tables. It is the
// yardstick the fast kernel is tested against and the source of the derived tables.
#include <cstddef>
#include <cstdint>

#include "cipher/cipher_types.h"
#include "cipher/register_ops.h"
#include "cipher/rules.h"

namespace zel::reference {

constexpr KeyRegister advance_key(KeyRegister k) {
    unsigned a = 0;  // cleared once per call, not per step
    for (int step = 0; step < 64; ++step) {
        for (const int t : KEY_TAP_POSITIONS)
            if ((k >> t) & 1) a ^= 1;
        k = (k >> 1) | (std::uint64_t(a) << 60);
    }
    return k;
}

// Expansion and permutation alike: the OR of the masks of the input bits that are 1.
template <typename Word>
constexpr Word or_of_masks(std::uint32_t x, const std::array<Word, 32>& masks) {
    Word out = 0;
    for (int i = 0; i < 32; ++i)
        if ((x >> i) & 1) out |= masks[i];
    return out;
}

constexpr std::uint64_t expand(std::uint32_t r) { return or_of_masks(r, EXPAND_MASKS); }

constexpr std::uint32_t substitute(std::uint64_t x) {
    std::uint32_t out = 0;
    for (int j = 0; j < 8; ++j) out |= std::uint32_t(SBOX_FLAT[j][(x >> (6 * j)) & 63]) << (4 * j);
    return out;
}

constexpr std::uint32_t permute(std::uint32_t x) { return or_of_masks(x, PERMUTE_MASKS); }

constexpr std::uint32_t round_function(std::uint32_t r, std::uint64_t k48) {
    return permute(substitute(expand(r) ^ k48));
}

constexpr Block encode_block(Block in, KeyRegister k) {
    std::uint32_t l = in.w0, r = in.w1;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::uint32_t t = l ^ round_function(r, round_key(k, round));
        l = r;
        r = t;
    }
    return {r, l};
}

// The same steps with the round keys in reverse, reached by rotating left from
// rotr64(k, 16).
constexpr Block decode_block(Block in, KeyRegister k) {
    std::uint32_t l = in.w0, r = in.w1;
    std::uint64_t rotated = rotr64(k, 16);
    for (int round = 0; round < ROUNDS; ++round) {
        rotated = rotl64(rotated, 4);
        const std::uint32_t t = l ^ round_function(r, rotated & ROUND_KEY_MASK);
        l = r;
        r = t;
    }
    return {r, l};
}

// Whole runs of blocks in place; *k is the key of the first block and is left at the
// key of the block after the last.
void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);

}  // namespace zel::reference
