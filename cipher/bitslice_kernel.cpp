#include "cipher/bitslice_kernel.h"

#include <cstring>
#include <utility>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"
#include "cipher/sbox_circuits.h"
#include "cipher/table_kernel.h"

// Everything below is compiled for AVX2 and reached only through the run-time check.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace zel {

namespace {

// Four 64-bit lanes; lane g, bit i of slice b is bit b of the block that lane 4i + g of
// the batch holds (transform_lanes says which block that is).
typedef std::uint64_t Slice __attribute__((vector_size(32)));

constexpr int SLICES = 64;

Slice splat(std::uint64_t x) { return Slice{x, x, x, x}; }

// 64x64 bit transpose in each lane at once; it is its own inverse.
void transpose(Slice a[SLICES]) {
    Slice mask = splat(0x00000000FFFFFFFFull);
    for (int j = 32; j != 0; j >>= 1, mask ^= mask << j) {
        for (int k = 0; k < SLICES; k = ((k | j) + 1) & ~j) {
            const Slice t = ((a[k] >> j) ^ a[k | j]) & mask;
            a[k | j] ^= t;
            a[k] ^= t << j;
        }
    }
}

Slice select(Slice s, Slice if_clear, Slice if_set) { return if_clear ^ ((if_clear ^ if_set) & s); }

// The two-input function of inputs 0 and 1 with this truth table, in at most two
// operations.
template <int TABLE>
Slice pair_function(Slice a, Slice b) {
    const Slice ones = splat(~0ull);
    if constexpr (TABLE == 0) return splat(0);
    if constexpr (TABLE == 1) return ~(a | b);
    if constexpr (TABLE == 2) return a & ~b;
    if constexpr (TABLE == 3) return ~b;
    if constexpr (TABLE == 4) return ~a & b;
    if constexpr (TABLE == 5) return ~a;
    if constexpr (TABLE == 6) return a ^ b;
    if constexpr (TABLE == 7) return ~(a & b);
    if constexpr (TABLE == 8) return a & b;
    if constexpr (TABLE == 9) return a ^ b ^ ones;
    if constexpr (TABLE == 10) return a;
    if constexpr (TABLE == 11) return a | ~b;
    if constexpr (TABLE == 12) return b;
    if constexpr (TABLE == 13) return ~a | b;
    if constexpr (TABLE == 14) return a | b;
    if constexpr (TABLE == 15) return ones;
}

// One output bit of box J: the leaves are fixed at compile time, then inputs 2-5 pick
// among them, one level of the tree each.
template <int J, int N, std::size_t... HIGH>
Slice sbox_bit(const Slice in[6], std::index_sequence<HIGH...>) {
    Slice t[16] = {pair_function<SBOX_LEAVES[J][N][HIGH]>(in[0], in[1])...};
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) t[c] = select(in[2], t[2 * c], t[2 * c + 1]);
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) t[c] = select(in[3], t[2 * c], t[2 * c + 1]);
    t[0] = select(in[4], t[0], t[1]);
    t[1] = select(in[4], t[2], t[3]);
    return select(in[5], t[0], t[1]);
}

template <int J>
void sbox(const Slice in[6], Slice out[4]) {
    out[0] = sbox_bit<J, 0>(in, std::make_index_sequence<16>{});
    out[1] = sbox_bit<J, 1>(in, std::make_index_sequence<16>{});
    out[2] = sbox_bit<J, 2>(in, std::make_index_sequence<16>{});
    out[3] = sbox_bit<J, 3>(in, std::make_index_sequence<16>{});
}

template <int J>
void sbox_into(const Slice* r, const Slice* key, int round, Slice f[32]) {
    Slice in[6], out[4];
#pragma GCC unroll 6
    for (int m = 0; m < 6; ++m) in[m] = r[(4 * J - 1 + m + 32) % 32] ^ key[4 * round + 6 * J + m];
    sbox<J>(in, out);
    // P is an OR of routes: two S-box bits land on output bit 27.
#pragma GCC unroll 4
    for (int n = 0; n < 4; ++n) f[PERMUTE_DEST[4 * J + n]] |= out[n];
}

template <bool DECODE>
void feistel(Slice w[SLICES], const Slice key[SLICES]) {
    Slice* l = w;
    Slice* r = w + 32;
    for (int step = 0; step < ROUNDS; ++step) {
        const int round = DECODE ? ROUNDS - 1 - step : step;
        Slice f[32];
        for (Slice& s : f) s = splat(0);
        sbox_into<0>(r, key, round, f);
        sbox_into<1>(r, key, round, f);
        sbox_into<2>(r, key, round, f);
        sbox_into<3>(r, key, round, f);
        sbox_into<4>(r, key, round, f);
        sbox_into<5>(r, key, round, f);
        sbox_into<6>(r, key, round, f);
        sbox_into<7>(r, key, round, f);
        for (int b = 0; b < 32; ++b) l[b] ^= f[b];
        Slice* swap = l;
        l = r;
        r = swap;
    }
    // The output's first word is the last R, which now sits in the high half.
    for (int b = 0; b < 32; ++b) {
        const Slice t = w[b];
        w[b] = w[b + 32];
        w[b + 32] = t;
    }
}

// Each of the 256 lanes walks its own stretch of the run, one block per batch, so a
// batch advances every lane's register by exactly one call of advance_key. On slices
// that is the register's own 64 steps: the accumulator slice gathers the taps, and
// each new bit 60 is simply the next slice (bits 61-63 are clear in this range).
constexpr int REGISTER_SLICES = LINEAR_KEY_BITS;
constexpr int STEPS = 64;

void advance_register_slices(Slice reg[REGISTER_SLICES + STEPS]) {
    Slice a = splat(0);
#pragma GCC unroll 64
    for (int s = 0; s < STEPS; ++s) {
        a ^= reg[s] ^ reg[s + 1] ^ reg[s + 2] ^ reg[s + 3] ^ reg[s + 5] ^ reg[s + 7] ^ reg[s + 32];
        reg[REGISTER_SLICES + s] = a;
    }
    std::memmove(reg, reg + STEPS, REGISTER_SLICES * sizeof(Slice));
}

static_assert(KEY_TAPS == (1ull << 0 | 1ull << 1 | 1ull << 2 | 1ull << 3 | 1ull << 5 | 1ull << 7 | 1ull << 32),
              "advance_register_slices spells out the taps");

// The jump over one lane's stretch, kept per thread for the few lengths in use.
const KeyByteTables& stretch_jump(std::uint64_t stretch) {
    struct Entry {
        std::uint64_t stretch = 0;
        KeyByteTables jump{};
    };
    thread_local Entry cache[2];
    thread_local unsigned next = 0;
    for (const Entry& e : cache)
        if (e.stretch == stretch) return e.jump;
    Entry& e = cache[next];
    next = (next + 1) % 2;
    e.stretch = stretch;
    e.jump = byte_tables_of(key_jump(stretch));
    return e.jump;
}

// Lane l = 4i + g (row i, vector lane g) handles blocks l * stretch + t, t = 0..stretch-1.
template <bool DECODE>
KeyRegister transform_lanes(std::uint8_t* data, std::size_t stretch, KeyRegister key) {
    alignas(32) std::uint64_t starts[BITSLICE_BLOCKS];
    const KeyByteTables& jump = stretch == 1 ? ADVANCE_TABLES : stretch_jump(stretch);
    for (auto& s : starts) {
        s = key;
        key = apply_byte_tables(jump, key);
    }
    Slice reg[REGISTER_SLICES + STEPS];
    Slice rows[SLICES];
    std::memcpy(rows, starts, sizeof rows);
    transpose(rows);
    std::memcpy(reg, rows, REGISTER_SLICES * sizeof(Slice));

    const std::size_t lane_bytes = stretch * BLOCK_BYTES;
    Slice w[SLICES];
    for (std::size_t t = 0; t < stretch; ++t) {
        std::uint8_t* base = data + t * BLOCK_BYTES;
        for (int i = 0; i < SLICES; ++i) {
            std::uint8_t* p = base + 4 * std::size_t(i) * lane_bytes;
            std::uint64_t lane[4];
            for (int g = 0; g < 4; ++g) std::memcpy(&lane[g], p + g * lane_bytes, 8);
            w[i] = Slice{lane[0], lane[1], lane[2], lane[3]};
        }
        transpose(w);
        feistel<DECODE>(w, reg);
        transpose(w);
        for (int i = 0; i < SLICES; ++i) {
            std::uint8_t* p = base + 4 * std::size_t(i) * lane_bytes;
            for (int g = 0; g < 4; ++g) {
                const std::uint64_t lane = w[i][g];
                std::memcpy(p + g * lane_bytes, &lane, 8);
            }
        }
        advance_register_slices(reg);
    }
    return key;  // the key of the block after the last lane's stretch
}

template <bool DECODE>
void transform_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    const BlockRun table_run = DECODE ? decode_blocks_table : encode_blocks_table;
    KeyRegister key = *k;
    if ((key & ~LINEAR_KEY_MASK) != 0 && count > 0) {
        // Only the first step of a run can leave the linear range; take it alone.
        table_run(data, 1, &key);
        data += BLOCK_BYTES;
        --count;
    }
    while (count >= BITSLICE_BLOCKS) {
        // An odd stretch keeps the 256 lanes off the same cache sets.
        std::size_t stretch = count / BITSLICE_BLOCKS;
        if (stretch > 1 && stretch % 2 == 0) --stretch;
        key = transform_lanes<DECODE>(data, stretch, key);
        data += stretch * BITSLICE_BLOCKS * BLOCK_BYTES;
        count -= stretch * BITSLICE_BLOCKS;
    }
    table_run(data, count, &key);
    *k = key;
}

}  // namespace

void encode_blocks_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_bitsliced<false>(data, count, k);
}

void decode_blocks_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_bitsliced<true>(data, count, k);
}

}  // namespace zel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zel {

bool bitslice_kernel_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}  // namespace zel
