// The hand-written AVX2 kernel: the same circuits, transposes and register stepping
// as the template form (cipher/bitsliced.h) on 256-bit slices, spelled in AVX2's own
// intrinsics, with row loads by broadcasts and blends; it measures faster than the
// template compiled for AVX2. Reached only through the run-time check.
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "cipher/bitsliced_kernels.h"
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
using Slice = __m256i;

constexpr std::size_t BATCH_BLOCKS = 256;
constexpr int SLICES = 64;
constexpr int HALF = 32;

#define ZEL_INLINE inline __attribute__((always_inline))

ZEL_INLINE Slice splat(std::uint64_t x) { return _mm256_set1_epi64x(static_cast<long long>(x)); }

// Where P sends bit s of the S-box layer's output.
constexpr std::array<int, 32> PERMUTE_DEST = [] {
    std::array<int, 32> dest{};
    for (int s = 0; s < 32; ++s)
        for (int d = 0; d < 32; ++d)
            if (PERMUTE_MASKS[s] == 1u << d) dest[s] = d;
    return dest;
}();

// P sends two S-box bits to one output bit, where they meet by OR; every other bit
// is XORed straight into L. The first of the two waits for the second.
constexpr std::pair<int, int> SHARED_DEST = [] {
    for (int s = 0; s < 32; ++s)
        for (int t = s + 1; t < 32; ++t)
            if (PERMUTE_DEST[s] == PERMUTE_DEST[t]) return std::pair<int, int>{s, t};
    return std::pair<int, int>{-1, -1};
}();
static_assert(SHARED_DEST.first >= 0 && SHARED_DEST.first / 4 < SHARED_DEST.second / 4,
              "the rerouted P bit joins two S-boxes");

// The 64x64 bit transpose in each lane, as six levels of block swaps between rows k
// and k + j (j = 32 .. 1). The levels commute, so they run as two passes of three,
// each over eight rows held in registers: the byte levels (j = 32, 16, 8) over rows
// i, i + 8, ..., i + 56, where blends do the work, and the bit levels (j = 4, 2, 1)
// over eight consecutive rows. The transpose is its own inverse.
template <int J>
ZEL_INLINE void swap_bits(Slice& a, Slice& b, std::uint64_t mask) {
    const Slice t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi64(a, J), b), splat(mask));
    b = _mm256_xor_si256(b, t);
    // A shift by one is an add, which any vector pipe runs; shifts take two of them.
    a = _mm256_xor_si256(a, J == 1 ? _mm256_add_epi64(t, t) : _mm256_slli_epi64(t, J));
}

ZEL_INLINE void bit_levels(Slice r[8]) {
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) swap_bits<4>(r[q], r[q + 4], 0x0F0F0F0F0F0F0F0Full);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q)
        swap_bits<2>(r[(q & 1) | (q & 2) << 1], r[((q & 1) | (q & 2) << 1) + 2], 0x3333333333333333ull);
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) swap_bits<1>(r[2 * q], r[2 * q + 1], 0x5555555555555555ull);
}

// The byte levels are the transpose of an 8x8 matrix of bytes in each lane, r[n]
// holding row 8n + i: four rounds of unpacks, each interleaving pairs at twice the
// width of the last. The 128-bit halves hold two lanes, which the byte, word and
// doubleword rounds keep apart in the low and high results; the quadword round brings
// the lanes of each output row together again.
ZEL_INLINE void byte_levels(Slice r[8]) {
    Slice lo[4], hi[4];
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        lo[q] = _mm256_unpacklo_epi8(r[2 * q], r[2 * q + 1]);  // even lanes: rows 2q, 2q+1
        hi[q] = _mm256_unpackhi_epi8(r[2 * q], r[2 * q + 1]);  // odd lanes
    }
    Slice lo4[4], hi4[4];  // [h]: rows 4h .. 4h+3; [2 + h]: bytes 4-7 of them
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        lo4[h] = _mm256_unpacklo_epi16(lo[2 * h], lo[2 * h + 1]);
        lo4[2 + h] = _mm256_unpackhi_epi16(lo[2 * h], lo[2 * h + 1]);
        hi4[h] = _mm256_unpacklo_epi16(hi[2 * h], hi[2 * h + 1]);
        hi4[2 + h] = _mm256_unpackhi_epi16(hi[2 * h], hi[2 * h + 1]);
    }
#pragma GCC unroll 2
    for (int c = 0; c < 2; ++c) {  // bytes 4c .. 4c+3 of all eight rows
        const Slice l01 = _mm256_unpacklo_epi32(lo4[2 * c], lo4[2 * c + 1]);
        const Slice l23 = _mm256_unpackhi_epi32(lo4[2 * c], lo4[2 * c + 1]);
        const Slice h01 = _mm256_unpacklo_epi32(hi4[2 * c], hi4[2 * c + 1]);
        const Slice h23 = _mm256_unpackhi_epi32(hi4[2 * c], hi4[2 * c + 1]);
        r[4 * c + 0] = _mm256_unpacklo_epi64(l01, h01);
        r[4 * c + 1] = _mm256_unpackhi_epi64(l01, h01);
        r[4 * c + 2] = _mm256_unpacklo_epi64(l23, h23);
        r[4 * c + 3] = _mm256_unpackhi_epi64(l23, h23);
    }
}

void byte_pass(Slice a[SLICES]) {
    for (int i = 0; i < 8; ++i) {
        Slice r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = a[8 * n + i];
        byte_levels(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) a[8 * n + i] = r[n];
    }
}

// The high halves go through a local double, since a block may lie at any address
// and a double* must not be misaligned; the compiler still makes one movhpd of it.
ZEL_INLINE void store_high(std::uint8_t* p, __m128d v) {
    double d;
    _mm_storeh_pd(&d, v);
    std::memcpy(p, &d, sizeof d);
}

// Row i of the batch: the blocks of lanes 4i .. 4i + 3, which lie `lane_bytes` apart.
// Each block is broadcast by a plain load and the four meet by blends, which any
// vector pipe runs, where inserts and high-half loads would queue for the two that
// also do the transposes' shifts and unpacks.
ZEL_INLINE Slice load_lane(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return splat(v);
}

ZEL_INLINE Slice load_row(const std::uint8_t* p, std::size_t lane_bytes) {
    const Slice l01 = _mm256_blend_epi32(load_lane(p), load_lane(p + lane_bytes), 0x0C);
    const Slice l23 = _mm256_blend_epi32(load_lane(p + 2 * lane_bytes), load_lane(p + 3 * lane_bytes), 0xC0);
    return _mm256_blend_epi32(l01, l23, 0xF0);
}

ZEL_INLINE void store_row(std::uint8_t* p, std::size_t lane_bytes, Slice row) {
    const __m128i lo = _mm256_castsi256_si128(row);
    const __m128i hi = _mm256_extracti128_si256(row, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), lo);
    store_high(p + lane_bytes, _mm_castsi128_pd(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * lane_bytes), hi);
    store_high(p + 3 * lane_bytes, _mm_castsi128_pd(hi));
}

// The compiler would keep the 32 addresses of a group of rows in stack slots and load
// one for every block; hiding the row pointer from it after each step leaves one add a
// row and the four lanes as base-plus-index addresses.
template <typename T>
ZEL_INLINE void opaque(T*& p) {
    asm("" : "+r"(p));
}

// Gathers the batch and does the bit levels on the way in; the byte levels follow.
void load_slices(const std::uint8_t* base, std::size_t lane_bytes, Slice w[SLICES]) {
    const std::uint8_t* p = base;
    for (int i = 0; i < SLICES; i += 8) {
        Slice r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            r[n] = load_row(p, lane_bytes);
            p += 4 * lane_bytes;
            opaque(p);
        }
        bit_levels(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[i + n] = r[n];
    }
    byte_pass(w);
}

// The inverse: byte levels, then the bit levels on the way out. The halves trade
// places here, so that the output's first word is the last R.
void store_slices(std::uint8_t* base, std::size_t lane_bytes, Slice w[SLICES]) {
    for (int i = 0; i < 8; ++i) {
        Slice r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = w[(8 * n + i + HALF) % SLICES];
        byte_levels(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[(8 * n + i + HALF) % SLICES] = r[n];
    }
    std::uint8_t* p = base;
    for (int i = 0; i < SLICES; i += 8) {
        Slice* const group = w + (i + HALF) % SLICES;
        Slice r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = group[n];
        bit_levels(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            store_row(p, lane_bytes, r[n]);
            p += 4 * lane_bytes;
            opaque(p);
        }
    }
}

// Where S-box output bit `bit` goes: XORed into L where P sends it, except that the
// first of the two bits that P sends to one place waits for the second.
template <int BIT>
ZEL_INLINE void emit(Slice out, Slice* l, Slice& waiting) {
    constexpr int dest = PERMUTE_DEST[BIT];
    if constexpr (BIT == SHARED_DEST.first)
        waiting = out;
    else if constexpr (BIT == SHARED_DEST.second)
        l[dest] = _mm256_xor_si256(l[dest], _mm256_or_si256(waiting, out));
    else
        l[dest] = _mm256_xor_si256(l[dest], out);
}

// Gate I of box J's generated circuit, every index known at compile time so that the
// signals live in registers; an output leaves as soon as it is made, which frees its
// register unless a later gate reads it.
template <int J, std::size_t I>
ZEL_INLINE void gate(Slice s[], Slice* l, Slice& waiting) {
    constexpr SBoxCircuit c = SBOX_CIRCUITS[J];
    constexpr Gate g = c.gates[I];
    constexpr std::size_t self = SBOX_INPUTS + I;
    Slice& out = s[self];
    if constexpr (g.op == GateOp::AND) out = _mm256_and_si256(s[g.a], s[g.b]);
    if constexpr (g.op == GateOp::OR) out = _mm256_or_si256(s[g.a], s[g.b]);
    if constexpr (g.op == GateOp::XOR) out = _mm256_xor_si256(s[g.a], s[g.b]);
    if constexpr (g.op == GateOp::ANDNOT) out = _mm256_andnot_si256(s[g.a], s[g.b]);
    if constexpr (g.op == GateOp::NOT) out = _mm256_xor_si256(s[g.a], splat(~0ull));
    if constexpr (c.outputs[0] == self) emit<4 * J + 0>(out, l, waiting);
    if constexpr (c.outputs[1] == self) emit<4 * J + 1>(out, l, waiting);
    if constexpr (c.outputs[2] == self) emit<4 * J + 2>(out, l, waiting);
    if constexpr (c.outputs[3] == self) emit<4 * J + 3>(out, l, waiting);
}

template <int J, std::size_t... I>
ZEL_INLINE void circuit(Slice s[], Slice* l, Slice& waiting, std::index_sequence<I...>) {
    (gate<J, I>(s, l, waiting), ...);
}

// Box J of one round: its inputs from R by E and the round key, its outputs into L.
template <int J>
ZEL_INLINE void sbox_into(const Slice* r, const Slice* round_key, Slice* l, Slice& waiting) {
    constexpr SBoxCircuit c = SBOX_CIRCUITS[J];
    static_assert(c.outputs[0] >= SBOX_INPUTS && c.outputs[1] >= SBOX_INPUTS && c.outputs[2] >= SBOX_INPUTS &&
                      c.outputs[3] >= SBOX_INPUTS,
                  "every output is made by a gate");
    Slice s[SBOX_INPUTS + c.gate_count];
#pragma GCC unroll 6
    for (int m = 0; m < SBOX_INPUTS; ++m)
        s[m] = _mm256_xor_si256(r[(4 * J - 1 + m + HALF) % HALF], round_key[6 * J + m]);
    circuit<J>(s, l, waiting, std::make_index_sequence<c.gate_count>{});
}

// Round key r is bits 4r .. 4r + 47 of the register; decoding is the same rounds with
// the keys in the opposite order.
void feistel(Slice w[SLICES], const Slice key[SLICES], bool decode) {
    Slice* l = w;
    Slice* r = w + HALF;
    for (int step = 0; step < ROUNDS; ++step) {
        const Slice* round_key = key + 4 * (decode ? ROUNDS - 1 - step : step);
        Slice waiting = _mm256_setzero_si256();
        sbox_into<0>(r, round_key, l, waiting);
        sbox_into<1>(r, round_key, l, waiting);
        sbox_into<2>(r, round_key, l, waiting);
        sbox_into<3>(r, round_key, l, waiting);
        sbox_into<4>(r, round_key, l, waiting);
        sbox_into<5>(r, round_key, l, waiting);
        sbox_into<6>(r, round_key, l, waiting);
        sbox_into<7>(r, round_key, l, waiting);
        std::swap(l, r);
    }
}

// Each of the 256 lanes walks its own stretch of the run, one block per batch, so a
// batch advances every lane's register by exactly one call of advance_key. On slices
// that is the register's own 64 steps over the bit stream x (the register, then each
// new bit 60): new bit s is the parity accumulator after step s, the XOR over u <= s
// of the taps y(u) ^ y(u+1) ^ y(u+5) ^ x(u+32), where y(i) = x(i) ^ x(i+2) pairs taps
// 0, 2 and 1, 3 and 5, 7. The first two terms telescope to y(0) ^ y(s+1), which leaves
// one running sum b(s) = y(0) ^ (XOR over u <= s of y(u+5) ^ x(u+32)) and four XORs a
// step: the new pair, its tap 32, b, and new bit s = y(s+1) ^ b(s). Bits 61-63 are
// clear in this range, and the next register is the last 61 bits of the stream,
// written straight to `next`.
constexpr int REGISTER_SLICES = LINEAR_KEY_BITS;
constexpr int STEPS = 64;
static_assert(KEY_TAPS == (1ull << 0 | 1ull << 1 | 1ull << 2 | 1ull << 3 | 1ull << 5 | 1ull << 7 | 1ull << 32),
              "advance_register_slices spells out the taps");

void advance_register_slices(const Slice cur[REGISTER_SLICES], Slice next[REGISTER_SLICES]) {
    constexpr int DROPPED = STEPS - REGISTER_SLICES;  // stream bits 61-63, read but not kept
    Slice first[DROPPED];
    // Bit i of the stream: the register, then the accumulator values.
    auto x = [&](int i) -> Slice {
        if (i < REGISTER_SLICES) return cur[i];
        if (i < REGISTER_SLICES + DROPPED) return first[i - REGISTER_SLICES];
        return next[i - REGISTER_SLICES - DROPPED];
    };
    auto pair = [&](int i) { return _mm256_xor_si256(x(i), x(i + 2)); };
    Slice b = pair(0);
    // y(s+1) .. y(s+4), oldest first.
    Slice y1 = pair(1), y2 = pair(2), y3 = pair(3), y4 = pair(4);
#pragma GCC unroll 64
    for (int s = 0; s < STEPS; ++s) {
        const Slice y5 = pair(s + 5);
        b = _mm256_xor_si256(b, _mm256_xor_si256(y5, x(s + 32)));
        const Slice bit = _mm256_xor_si256(y1, b);
        if (s < DROPPED)
            first[s] = bit;
        else
            next[s - DROPPED] = bit;
        y1 = y2;
        y2 = y3;
        y3 = y4;
        y4 = y5;
    }
}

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
    e.jump = byte_tables_of(jump_matrix(stretch));
    return e.jump;
}

// Lane l = 4i + g (row i, vector lane g) handles blocks l * stretch + t, t = 0..stretch-1.
KeyRegister transform_lanes(std::uint8_t* data, std::size_t stretch, KeyRegister key, bool decode) {
    alignas(32) std::uint64_t starts[BATCH_BLOCKS];
    const KeyByteTables& jump = stretch == 1 ? ADVANCE_TABLES : stretch_jump(stretch);
    // Four chains of lookups, each a quarter of the lanes from its own start, so that
    // the loads of one overlap the others' rather than wait for each other.
    constexpr std::size_t QUARTER = BATCH_BLOCKS / 4;
    KeyRegister chain[4] = {key, advance_key_by(key, QUARTER * stretch), advance_key_by(key, 2 * QUARTER * stretch),
                            advance_key_by(key, 3 * QUARTER * stretch)};
    for (std::size_t l = 0; l < QUARTER; ++l)
#pragma GCC unroll 4
        for (std::size_t c = 0; c < 4; ++c) {
            starts[c * QUARTER + l] = chain[c];
            chain[c] = apply_byte_tables(jump, chain[c]);
        }
    key = chain[3];
    Slice reg[2][SLICES];
    load_slices(reinterpret_cast<const std::uint8_t*>(starts), BLOCK_BYTES, reg[0]);

    const std::size_t lane_bytes = stretch * BLOCK_BYTES;
    Slice w[SLICES];
    for (std::size_t t = 0; t < stretch; ++t) {
        std::uint8_t* base = data + t * BLOCK_BYTES;
        const Slice* cur = reg[t % 2];
        load_slices(base, lane_bytes, w);
        feistel(w, cur, decode);
        store_slices(base, lane_bytes, w);
        if (t + 1 < stretch) advance_register_slices(cur, reg[(t + 1) % 2]);
    }
    return key;  // the key of the block after the last lane's stretch
}

void transform_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k, bool decode) {
    const BlockRun table_run = decode ? table::decode_blocks : table::encode_blocks;
    KeyRegister key = *k;
    if ((key & ~LINEAR_KEY_MASK) != 0 && count > 0) {
        // Only the first step of a run can leave the linear range; take it alone.
        table_run(data, 1, &key);
        data += BLOCK_BYTES;
        --count;
    }
    while (count >= BATCH_BLOCKS) {
        // An odd stretch keeps the 256 lanes off the same cache sets.
        std::size_t stretch = count / BATCH_BLOCKS;
        if (stretch > 1 && stretch % 2 == 0) --stretch;
        key = transform_lanes(data, stretch, key, decode);
        data += stretch * BATCH_BLOCKS * BLOCK_BYTES;
        count -= stretch * BATCH_BLOCKS;
    }
    table_run(data, count, &key);
    *k = key;
}

#undef ZEL_INLINE

void encode_avx2(std::uint8_t* data, std::size_t count, KeyRegister* k) { transform_bitsliced(data, count, k, false); }

void decode_avx2(std::uint8_t* data, std::size_t count, KeyRegister* k) { transform_bitsliced(data, count, k, true); }

}  // namespace

}  // namespace zel

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace zel {

namespace {

bool avx2_runs_here() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}  // namespace

const BlockKernel AVX2_KERNEL = {"avx2", encode_avx2, decode_avx2, avx2_runs_here};

}  // namespace zel
