#include "cipher/bitslice_kernel.h"

#include <cstring>
#include <utility>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"
#include "cipher/sbox_circuits.h"

// Everything below is compiled for AVX2 and reached only through the run-time check.
#pragma GCC push_options
#pragma GCC target("avx2")

namespace zel {

namespace {

// Four 64-bit lanes; lane g, bit i of slice b is bit b of block 4i + g of a batch, so
// that a batch loads and stores as plain consecutive memory.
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

void load_batch(const std::uint8_t* p, Slice out[SLICES]) {
    for (int i = 0; i < SLICES; ++i) std::memcpy(&out[i], p + i * sizeof(Slice), sizeof(Slice));
    transpose(out);
}

void store_batch(Slice in[SLICES], std::uint8_t* p) {
    transpose(in);
    for (int i = 0; i < SLICES; ++i) std::memcpy(p + i * sizeof(Slice), &in[i], sizeof(Slice));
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

// The register 256 steps on, as a map on slices: slice b of the next batch's keys is
// the XOR of the slices of this batch's keys that row b of the jump selects.
struct BatchJump {
    KeyMatrix columns;
    std::uint64_t rows[LINEAR_KEY_BITS];
};

const BatchJump& batch_jump() {
    static const BatchJump jump = [] {
        BatchJump j{};
        j.columns = key_jump(BITSLICE_BLOCKS);
        for (int c = 0; c < LINEAR_KEY_BITS; ++c)
            for (int b = 0; b < LINEAR_KEY_BITS; ++b)
                if ((j.columns[c] >> b) & 1) j.rows[b] |= 1ull << c;
        return j;
    }();
    return jump;
}

void advance_batch_keys(const BatchJump& jump, Slice key[SLICES]) {
    Slice next[SLICES];
    for (int b = 0; b < LINEAR_KEY_BITS; ++b) {
        Slice acc = splat(0);
        for (std::uint64_t row = jump.rows[b]; row != 0; row &= row - 1) acc ^= key[__builtin_ctzll(row)];
        next[b] = acc;
    }
    for (int b = LINEAR_KEY_BITS; b < SLICES; ++b) next[b] = splat(0);
    std::memcpy(key, next, sizeof next);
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
    const std::size_t batches = count / BITSLICE_BLOCKS;
    if (batches > 0) {
        const BatchJump& jump = batch_jump();
        alignas(32) std::uint64_t keys[BITSLICE_BLOCKS];
        KeyRegister kk = key;
        for (auto& each : keys) {
            each = kk;
            kk = advance_key_linear(kk);
        }
        Slice key_slices[SLICES];
        load_batch(reinterpret_cast<const std::uint8_t*>(keys), key_slices);
        Slice w[SLICES];
        for (std::size_t batch = 0; batch < batches; ++batch) {
            load_batch(data, w);
            feistel<DECODE>(w, key_slices);
            store_batch(w, data);
            data += BITSLICE_BLOCKS * BLOCK_BYTES;
            advance_batch_keys(jump, key_slices);
            key = apply_jump(jump.columns, key);
        }
    }
    table_run(data, count % BITSLICE_BLOCKS, &key);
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

#pragma GCC pop_options

namespace zel {

bool bitslice_kernel_available() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}  // namespace zel
