#pragma once
// The reference rendering: the cipher exactly as its rules read, the register stepped
// one bit at a time, expansion and permutation by walking the 32 input bits over mask
// tables. It is the yardstick the other kernels are tested against and the source of
// their derived tables.
#include <cstddef>
#include <cstdint>

#include "cipher/block_cipher.h"
#include "cipher/tables.h"

namespace zel {

constexpr std::uint64_t rotr64(std::uint64_t x, int n) { return n == 0 ? x : (x >> n) | (x << (64 - n)); }
constexpr std::uint64_t rotl64(std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline constexpr std::uint64_t ROUND_KEY_MASK = 0x0000FFFFFFFFFFFFull;

constexpr std::uint64_t round_key(KeyRegister k, int r) { return rotr64(k, 4 * r) & ROUND_KEY_MASK; }

// A run of consecutive blocks in place, each with its own step of the register.
template <Block (*TRANSFORM)(Block, KeyRegister), KeyRegister (*ADVANCE)(KeyRegister)>
void transform_run(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    KeyRegister key = *k;
    for (std::size_t i = 0; i < count; ++i, data += BLOCK_BYTES) {
        const Block out = TRANSFORM({load32_le(data), load32_le(data + 4)}, key);
        key = ADVANCE(key);
        store32_le(data, out.w0);
        store32_le(data + 4, out.w1);
    }
    *k = key;
}

}  // namespace zel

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

using RoundKeys = std::array<std::uint64_t, ROUNDS>;

// The Feistel network; encoding and decoding differ only in the order of the keys.
constexpr Block feistel(Block in, const RoundKeys& keys) {
    std::uint32_t l = in.w0, r = in.w1;
    for (const std::uint64_t k48 : keys) {
        const std::uint32_t t = l ^ round_function(r, k48);
        l = r;
        r = t;
    }
    return {r, l};
}

constexpr Block encode_block(Block in, KeyRegister k) {
    return feistel(in, {round_key(k, 0), round_key(k, 1), round_key(k, 2), round_key(k, 3)});
}

// The round keys in reverse, reached by rotating left from rotr64(k, 16).
constexpr Block decode_block(Block in, KeyRegister k) {
    RoundKeys keys{};
    std::uint64_t rotated = rotr64(k, 16);
    for (auto& k48 : keys) {
        rotated = rotl64(rotated, 4);
        k48 = rotated & ROUND_KEY_MASK;
    }
    return feistel(in, keys);
}

// Whole runs of blocks in place; *k is the key of the first block and is left at the
// key of the block after the last.
void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k);

}  // namespace zel::reference
