#pragma once
// The bitsliced block-run transform, written once over the slice type S: one 64-bit
// word, or a GNU vector of 2, 4 or 8 of them. Bit b of every block of a batch lies in
// slice b, so the S-boxes become boolean circuits and E and P mere choices of slices;
// a batch is 64 blocks per 64-bit lane of S.
//
// Each kernel file includes this with its own instruction set (ZEL_SLICE_TARGET) and
// instantiates it for its own S. All of it is in an anonymous namespace: with external
// linkage the same template instantiated in two files of different instruction sets
// would leave the linker free to keep one body for both, and a CPU could then run
// instructions it lacks. The headers included first keep the baseline for the same
// reason: their inline functions are shared with the rest of the build.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "cipher/bitsliced_kernels.h"
#include "cipher/block_cipher.h"
#include "cipher/key_register.h"
#include "cipher/sbox_circuits.h"
#include "cipher/table_kernel.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the slices' byte shuffles assume little-endian lanes");

#define ZEL_INLINE inline __attribute__((always_inline))
#define ZEL_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define ZEL_TARGET_PUSH(t) ZEL_PRAGMA(clang attribute push(__attribute__((target(t))), apply_to = function))
#define ZEL_TARGET_POP ZEL_PRAGMA(clang attribute pop)
#else
#define ZEL_TARGET_PUSH(t) ZEL_PRAGMA(GCC push_options) ZEL_PRAGMA(GCC target(t))
#define ZEL_TARGET_POP ZEL_PRAGMA(GCC pop_options)
#endif

#ifdef ZEL_SLICE_TARGET
ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)
#endif

namespace zel {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one body per kernel file, see above
namespace bitsliced {

template <std::size_t BYTES>
struct VectorOf {
    typedef std::uint64_t u64 __attribute__((vector_size(BYTES)));
    typedef std::uint32_t u32 __attribute__((vector_size(BYTES)));
    typedef std::uint16_t u16 __attribute__((vector_size(BYTES)));
    typedef std::uint8_t u8 __attribute__((vector_size(BYTES)));
};

template <typename S>
inline constexpr std::size_t LANES = sizeof(S) / 8;
template <typename S>
inline constexpr std::size_t BATCH_BLOCKS = 64 * LANES<S>;

constexpr int SLICES = 64;
constexpr int HALF = 32;

template <typename S>
ZEL_INLINE S splat(std::uint64_t x) {
    if constexpr (LANES<S> == 1)
        return x;
    else
        return S{} + x;
}

// The block swap of the transposes at distance J: the low J bits of each 2J-bit
// block of b trade places with the high J bits of a's.
template <int J>
inline constexpr std::uint64_t SWAP_MASK = J == 32   ? 0x00000000FFFFFFFFull
                                           : J == 16 ? 0x0000FFFF0000FFFFull
                                           : J == 8  ? 0x00FF00FF00FF00FFull
                                           : J == 4  ? 0x0F0F0F0F0F0F0F0Full
                                           : J == 2  ? 0x3333333333333333ull
                                                     : 0x5555555555555555ull;

template <int J, typename S>
ZEL_INLINE void swap_bits(S& a, S& b) {
    const S t = ((a >> J) ^ b) & splat<S>(SWAP_MASK<J>);
    b ^= t;
    // A shift by one is an add, which any vector pipe runs.
    a ^= J == 1 ? t + t : t << J;
}

// What a kernel may tailor to its instructions: the gates as plain operators over the
// two-input circuits, and the transposes' swaps by shifts and masks. A kernel's own
// (derived from this) may name the select circuits with a `select`; may swap with its
// own instructions, and with BYTE_SWAPS do the byte levels by swaps rather than
// interleaves, or with BIT_MATRICES transpose each lane's 8x8 bit matrices at once.
struct PlainGates {
    static constexpr bool BYTE_SWAPS = false;
    // With BIT_MATRICES, bit_matrix_in and bit_matrix_out transpose the 8x8 bit
    // matrix of each 64-bit lane (see load_slices).
    static constexpr bool BIT_MATRICES = false;
    static constexpr const std::array<SBoxCircuit, 8>& CIRCUITS = SBOX_CIRCUITS;
    template <typename S>
    static ZEL_INLINE S andnot(S a, S b) {
        return ~a & b;
    }
    template <int J, typename S>
    static ZEL_INLINE void swap(S& a, S& b) {
        swap_bits<J>(a, b);
    }
};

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
// each over eight rows: the byte levels (j = 32, 16, 8) over rows i, i + 8, ...,
// i + 56, and the bit levels (j = 4, 2, 1) over eight consecutive rows. The transpose
// is its own inverse.
template <typename Ops, int J, typename S>
ZEL_INLINE void swap_level(S r[8]) {
    constexpr int d = J >= 8 ? J / 8 : J;  // the level's distance between rows of the eight
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        const int k = (q / d) * 2 * d + q % d;
        Ops::template swap<J>(r[k], r[k + d]);
    }
}

template <typename Ops, typename S>
ZEL_INLINE void bit_levels(S r[8]) {
    swap_level<Ops, 4>(r);
    swap_level<Ops, 2>(r);
    swap_level<Ops, 1>(r);
}

// Interleaves of the low (or high) halves of each 128-bit chunk of a and b, in
// elements of type V: the unpacks of x86 and the zips of NEON.
template <bool HIGH, typename V, std::size_t... K>
ZEL_INLINE V interleave(V a, V b, std::index_sequence<K...>) {
    constexpr std::size_t n = sizeof...(K);
    constexpr std::size_t per_chunk = 16 / sizeof(a[0]);
    // Output element K: chunk K / per_chunk, pair (K % per_chunk) / 2 of its half.
    return __builtin_shufflevector(
        a, b,
        ((K / per_chunk) * per_chunk + (HIGH ? per_chunk / 2 : 0) + (K % per_chunk) / 2 + (K % 2 == 0 ? 0 : n))...);
}

// The swap at distance J as element shuffles, J bits to an element: a takes the
// even elements of both, b the odd ones (NEON's TRN1 and TRN2).
template <bool ODD, typename V, std::size_t... K>
ZEL_INLINE V transpose_pairs(V a, V b, std::index_sequence<K...>) {
    constexpr std::size_t n = sizeof...(K);
    return __builtin_shufflevector(a, b, (K % 2 == 0 ? K + (ODD ? 1 : 0) : n + K - (ODD ? 0 : 1))...);
}

template <typename V, typename S>
ZEL_INLINE void swap_elements(S& a, S& b) {
    constexpr auto k = std::make_index_sequence<sizeof(V) / sizeof(V{}[0])>{};
    const V x = reinterpret_cast<V>(a), y = reinterpret_cast<V>(b);
    a = reinterpret_cast<S>(transpose_pairs<false>(x, y, k));
    b = reinterpret_cast<S>(transpose_pairs<true>(x, y, k));
}

template <typename V, typename S>
ZEL_INLINE S unpack_lo(S a, S b) {
    return reinterpret_cast<S>(interleave<false>(reinterpret_cast<V>(a), reinterpret_cast<V>(b),
                                                 std::make_index_sequence<sizeof(V) / sizeof(V{}[0])>{}));
}

template <typename V, typename S>
ZEL_INLINE S unpack_hi(S a, S b) {
    return reinterpret_cast<S>(interleave<true>(reinterpret_cast<V>(a), reinterpret_cast<V>(b),
                                                std::make_index_sequence<sizeof(V) / sizeof(V{}[0])>{}));
}

// The byte levels are the transpose of an 8x8 matrix of bytes in each lane, r[n]
// holding row n: four rounds of interleaves, each at twice the width of the last.
// A 128-bit chunk holds two lanes, which the byte, word and doubleword rounds keep
// apart in the low and high results; the quadword round brings the lanes of each
// output row together again. On one 64-bit word, block swaps do it.
template <typename Ops, typename S>
ZEL_INLINE void byte_levels(S r[8]) {
    if constexpr (LANES<S> == 1 || Ops::BYTE_SWAPS) {
        swap_level<Ops, 32>(r);
        swap_level<Ops, 16>(r);
        swap_level<Ops, 8>(r);
    } else {
        using V = VectorOf<sizeof(S)>;
        S lo[4], hi[4];
#pragma GCC unroll 4
        for (int q = 0; q < 4; ++q) {
            lo[q] = unpack_lo<typename V::u8>(r[2 * q], r[2 * q + 1]);  // even lanes: rows 2q, 2q+1
            hi[q] = unpack_hi<typename V::u8>(r[2 * q], r[2 * q + 1]);  // odd lanes
        }
        S lo4[4], hi4[4];  // [h]: rows 4h .. 4h+3; [2 + h]: bytes 4-7 of them
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            lo4[h] = unpack_lo<typename V::u16>(lo[2 * h], lo[2 * h + 1]);
            lo4[2 + h] = unpack_hi<typename V::u16>(lo[2 * h], lo[2 * h + 1]);
            hi4[h] = unpack_lo<typename V::u16>(hi[2 * h], hi[2 * h + 1]);
            hi4[2 + h] = unpack_hi<typename V::u16>(hi[2 * h], hi[2 * h + 1]);
        }
#pragma GCC unroll 2
        for (int c = 0; c < 2; ++c) {  // bytes 4c .. 4c+3 of all eight rows
            const S l01 = unpack_lo<typename V::u32>(lo4[2 * c], lo4[2 * c + 1]);
            const S l23 = unpack_hi<typename V::u32>(lo4[2 * c], lo4[2 * c + 1]);
            const S h01 = unpack_lo<typename V::u32>(hi4[2 * c], hi4[2 * c + 1]);
            const S h23 = unpack_hi<typename V::u32>(hi4[2 * c], hi4[2 * c + 1]);
            r[4 * c + 0] = unpack_lo<typename V::u64>(l01, h01);
            r[4 * c + 1] = unpack_hi<typename V::u64>(l01, h01);
            r[4 * c + 2] = unpack_lo<typename V::u64>(l23, h23);
            r[4 * c + 3] = unpack_hi<typename V::u64>(l23, h23);
        }
    }
}

template <typename Ops, typename S>
void byte_pass(S a[SLICES]) {
    for (int i = 0; i < 8; ++i) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = a[8 * n + i];
        byte_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) a[8 * n + i] = r[n];
    }
}

ZEL_INLINE std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

ZEL_INLINE void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Row i of the batch: the blocks of lanes L*i .. L*i + L-1, which lie `lane_bytes`
// apart (L lanes to a slice).
template <typename S>
ZEL_INLINE S load_row(const std::uint8_t* p, std::size_t lane_bytes) {
    if constexpr (LANES<S> == 1) {
        return load64(p);
    } else {
        S v;
#pragma GCC unroll 8
        for (std::size_t g = 0; g < LANES<S>; ++g) v[g] = load64(p + g * lane_bytes);
        return v;
    }
}

template <typename S>
ZEL_INLINE void store_row(std::uint8_t* p, std::size_t lane_bytes, S row) {
    if constexpr (LANES<S> == 1) {
        store64(p, row);
    } else {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < LANES<S>; ++g) store64(p + g * lane_bytes, row[g]);
    }
}

// The compiler would keep the addresses of a group of rows in stack slots and load
// one for every block; hiding the row pointer from it after each step leaves one add a
// row and the lanes as base-plus-index addresses.
template <typename T>
ZEL_INLINE void opaque(T*& p) {
    asm("" : "+r"(p));
}

// With an instruction that transposes the 8x8 bit matrix of a 64-bit lane, the
// transpose is three steps: the byte levels over rows eight apart, which trade the
// high three bits of the row index for the byte index; the bit matrices, which trade
// the byte index for the bit index (reversed); the byte levels over eight consecutive
// rows, which trade the low bits of the row index for the byte index. Row c then holds
// bit c of every block, exactly, and block 8h + l of the batch's rows sits at bit
// 8l + 7 - h: an order of the lanes that the way out undoes, and that the register's
// slices, loaded the same way, share.
template <typename Ops, typename S>
void load_slices_by_matrices(const std::uint8_t* base, std::size_t lane_bytes, S w[SLICES]) {
    const std::size_t row_bytes = LANES<S> * lane_bytes;
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* p = base + std::size_t(i) * row_bytes;
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            r[n] = load_row<S>(p, lane_bytes);
            p += 8 * row_bytes;
            opaque(p);
        }
        byte_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[8 * n + i] = r[n];
    }
    for (int g = 0; g < SLICES; g += 8) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = Ops::bit_matrix_in(w[g + n]);
        byte_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[g + n] = r[n];
    }
}

// The inverse, the halves trading places as below. The inverse bit matrix step wants
// the bytes of each lane reversed first; reversing the order of the eight rows fed to
// the byte levels before it does the same.
template <typename Ops, typename S>
void store_slices_by_matrices(std::uint8_t* base, std::size_t lane_bytes, S w[SLICES]) {
    const auto row = [w](int k) -> S& { return w[(k + HALF) % SLICES]; };
    for (int g = 0; g < SLICES; g += 8) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = row(g + 7 - n);
        byte_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) row(g + n) = Ops::bit_matrix_out(r[n]);
    }
    const std::size_t row_bytes = LANES<S> * lane_bytes;
    for (int i = 0; i < 8; ++i) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = row(8 * n + i);
        byte_levels<Ops>(r);
        std::uint8_t* p = base + std::size_t(i) * row_bytes;
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            store_row(p, lane_bytes, r[n]);
            p += 8 * row_bytes;
            opaque(p);
        }
    }
}

// Gathers the batch and does the bit levels on the way in; the byte levels follow.
template <typename Ops, typename S>
void load_slices(const std::uint8_t* base, std::size_t lane_bytes, S w[SLICES]) {
    if constexpr (Ops::BIT_MATRICES) return load_slices_by_matrices<Ops>(base, lane_bytes, w);
    const std::uint8_t* p = base;
    for (int i = 0; i < SLICES; i += 8) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            r[n] = load_row<S>(p, lane_bytes);
            p += LANES<S> * lane_bytes;
            opaque(p);
        }
        bit_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[i + n] = r[n];
    }
    byte_pass<Ops>(w);
}

// The inverse: byte levels, then the bit levels on the way out. The halves trade
// places here, so that the output's first word is the last R.
template <typename Ops, typename S>
void store_slices(std::uint8_t* base, std::size_t lane_bytes, S w[SLICES]) {
    if constexpr (Ops::BIT_MATRICES) return store_slices_by_matrices<Ops>(base, lane_bytes, w);
    for (int i = 0; i < 8; ++i) {
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = w[(8 * n + i + HALF) % SLICES];
        byte_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) w[(8 * n + i + HALF) % SLICES] = r[n];
    }
    std::uint8_t* p = base;
    for (int i = 0; i < SLICES; i += 8) {
        S* const group = w + (i + HALF) % SLICES;
        S r[8];
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) r[n] = group[n];
        bit_levels<Ops>(r);
#pragma GCC unroll 8
        for (int n = 0; n < 8; ++n) {
            store_row(p, lane_bytes, r[n]);
            p += LANES<S> * lane_bytes;
            opaque(p);
        }
    }
}

// Where S-box output bit `bit` goes: XORed into L where P sends it, except that the
// first of the two bits that P sends to one place waits for the second.
template <int BIT, typename S>
ZEL_INLINE void emit(S out, S* l, S& waiting) {
    constexpr int dest = PERMUTE_DEST[BIT];
    if constexpr (BIT == SHARED_DEST.first)
        waiting = out;
    else if constexpr (BIT == SHARED_DEST.second)
        l[dest] ^= waiting | out;
    else
        l[dest] ^= out;
}

// Gate I of box J's generated circuit, every index known at compile time so
// that the signals live in registers; an output leaves as soon as it is made, which
// frees its register unless a later gate reads it.
template <typename Gates, int J, std::size_t I, typename S>
ZEL_INLINE void gate(S s[], S* l, S& waiting) {
    constexpr auto c = Gates::CIRCUITS[J];
    constexpr std::size_t self = SBOX_INPUTS + I;
    S& out = s[self];
    constexpr Gate g = c.gates[I];
    if constexpr (g.op == GateOp::AND) out = s[g.a] & s[g.b];
    if constexpr (g.op == GateOp::OR) out = s[g.a] | s[g.b];
    if constexpr (g.op == GateOp::XOR) out = s[g.a] ^ s[g.b];
    if constexpr (g.op == GateOp::ANDNOT) out = Gates::andnot(s[g.a], s[g.b]);
    if constexpr (g.op == GateOp::NOT) out = ~s[g.a];
    if constexpr (g.op == GateOp::SELECT) out = Gates::select(s[g.a], s[g.b], s[g.c]);
    if constexpr (c.outputs[0] == self) emit<4 * J + 0>(out, l, waiting);
    if constexpr (c.outputs[1] == self) emit<4 * J + 1>(out, l, waiting);
    if constexpr (c.outputs[2] == self) emit<4 * J + 2>(out, l, waiting);
    if constexpr (c.outputs[3] == self) emit<4 * J + 3>(out, l, waiting);
}

template <typename Gates, int J, typename S, std::size_t... I>
ZEL_INLINE void circuit(S s[], S* l, S& waiting, std::index_sequence<I...>) {
    (gate<Gates, J, I>(s, l, waiting), ...);
}

// Box J of one round: its inputs from R by E and the round key, its outputs into L.
template <typename Gates, int J, typename S>
ZEL_INLINE void sbox_into(const S* r, const S* round_key, S* l, S& waiting) {
    constexpr auto c = Gates::CIRCUITS[J];
    static_assert(c.outputs[0] >= SBOX_INPUTS && c.outputs[1] >= SBOX_INPUTS && c.outputs[2] >= SBOX_INPUTS &&
                      c.outputs[3] >= SBOX_INPUTS,
                  "every output is made by a gate");
    S s[SBOX_INPUTS + c.gate_count];
#pragma GCC unroll 6
    for (int m = 0; m < SBOX_INPUTS; ++m) s[m] = r[(4 * J - 1 + m + HALF) % HALF] ^ round_key[6 * J + m];
    circuit<Gates, J>(s, l, waiting, std::make_index_sequence<c.gate_count>{});
}

// Round key r is bits 4r .. 4r + 47 of the register; decoding is the same rounds with
// the keys in the opposite order.
template <typename Gates, typename S>
void feistel(S w[SLICES], const S key[SLICES], bool decode) {
    S* l = w;
    S* r = w + HALF;
    for (int step = 0; step < ROUNDS; ++step) {
        const S* round_key = key + 4 * (decode ? ROUNDS - 1 - step : step);
        S waiting = splat<S>(0);
        sbox_into<Gates, 0>(r, round_key, l, waiting);
        sbox_into<Gates, 1>(r, round_key, l, waiting);
        sbox_into<Gates, 2>(r, round_key, l, waiting);
        sbox_into<Gates, 3>(r, round_key, l, waiting);
        sbox_into<Gates, 4>(r, round_key, l, waiting);
        sbox_into<Gates, 5>(r, round_key, l, waiting);
        sbox_into<Gates, 6>(r, round_key, l, waiting);
        sbox_into<Gates, 7>(r, round_key, l, waiting);
        S* const t = l;
        l = r;
        r = t;
    }
}

// Each lane walks its own stretch of the run, one block per batch, so a batch
// advances every lane's register by exactly one call of advance_key. On slices that
// is the register's own 64 steps over the bit stream x (the register, then each new
// bit 60): new bit s is the parity accumulator after step s, the XOR over u <= s of
// the taps y(u) ^ y(u+1) ^ y(u+5) ^ x(u+32), where y(i) = x(i) ^ x(i+2) pairs taps 0,
// 2 and 1, 3 and 5, 7. The first two terms telescope to y(0) ^ y(s+1), which leaves
// one running sum b(s) = y(0) ^ (XOR over u <= s of y(u+5) ^ x(u+32)) and four XORs a
// step: the new pair, its tap 32, b, and new bit s = y(s+1) ^ b(s). Bits 61-63 are
// clear in this range, and the next register is the last 61 bits of the stream,
// written straight to `next`.
constexpr int REGISTER_SLICES = LINEAR_KEY_BITS;
constexpr int STEPS = 64;
constexpr int DROPPED = STEPS - REGISTER_SLICES;  // stream bits 61-63, read but not kept
static_assert(KEY_TAPS == (1ull << 0 | 1ull << 1 | 1ull << 2 | 1ull << 3 | 1ull << 5 | 1ull << 7 | 1ull << 32),
              "advance_register_slices spells out the taps");

// Bit i of the stream: the register, then the accumulator values.
template <typename S>
ZEL_INLINE S stream_bit(const S* cur, const S* first, const S* next, int i) {
    if (i < REGISTER_SLICES) return cur[i];
    if (i < REGISTER_SLICES + DROPPED) return first[i - REGISTER_SLICES];
    return next[i - REGISTER_SLICES - DROPPED];
}

template <typename S>
ZEL_INLINE S stream_pair(const S* cur, const S* first, const S* next, int i) {
    return stream_bit(cur, first, next, i) ^ stream_bit(cur, first, next, i + 2);
}

template <typename S>
void advance_register_slices(const S cur[REGISTER_SLICES], S next[REGISTER_SLICES]) {
    S first[DROPPED];
    S b = stream_pair(cur, first, next, 0);
    // y(s+1) .. y(s+4), oldest first.
    S y1 = stream_pair(cur, first, next, 1), y2 = stream_pair(cur, first, next, 2);
    S y3 = stream_pair(cur, first, next, 3), y4 = stream_pair(cur, first, next, 4);
#pragma GCC unroll 64
    for (int s = 0; s < STEPS; ++s) {
        const S y5 = stream_pair(cur, first, next, s + 5);
        b ^= y5 ^ stream_bit(cur, first, next, s + 32);
        const S bit = y1 ^ b;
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

// Lane L*i + g (row i, vector lane g) handles blocks (L*i + g) * stretch + t,
// t = 0 .. stretch-1.
template <typename Gates, typename S>
KeyRegister transform_lanes(std::uint8_t* data, std::size_t stretch, KeyRegister key, bool decode) {
    constexpr std::size_t batch = BATCH_BLOCKS<S>;
    alignas(64) std::uint64_t starts[batch];
    const KeyByteTables& jump = stretch == 1 ? ADVANCE_TABLES : stretch_jump_tables(stretch);
    // Four chains of lookups, each a quarter of the lanes from its own start, so that
    // the loads of one overlap the others' rather than wait for each other.
    constexpr std::size_t quarter = batch / 4;
    KeyRegister chain[4] = {key, advance_key_by(key, quarter * stretch), advance_key_by(key, 2 * quarter * stretch),
                            advance_key_by(key, 3 * quarter * stretch)};
    for (std::size_t l = 0; l < quarter; ++l)
#pragma GCC unroll 4
        for (std::size_t c = 0; c < 4; ++c) {
            starts[c * quarter + l] = chain[c];
            chain[c] = apply_byte_tables(jump, chain[c]);
        }
    key = chain[3];
    S reg[2][SLICES];
    load_slices<Gates>(reinterpret_cast<const std::uint8_t*>(starts), BLOCK_BYTES, reg[0]);

    const std::size_t lane_bytes = stretch * BLOCK_BYTES;
    S w[SLICES];
    for (std::size_t t = 0; t < stretch; ++t) {
        std::uint8_t* base = data + t * BLOCK_BYTES;
        const S* cur = reg[t % 2];
        load_slices<Gates>(base, lane_bytes, w);
        feistel<Gates>(w, cur, decode);
        store_slices<Gates>(base, lane_bytes, w);
        if (t + 1 < stretch) advance_register_slices(cur, reg[(t + 1) % 2]);
    }
    return key;  // the key of the block after the last lane's stretch
}

// The BlockRun contract: whole batches bitsliced, the rest (and a first step outside
// the linear range) on the tables.
template <typename Gates, typename S>
void transform(std::uint8_t* data, std::size_t count, KeyRegister* k, bool decode) {
    constexpr std::size_t batch = BATCH_BLOCKS<S>;
    const BlockRun table_run = decode ? table::decode_blocks : table::encode_blocks;
    KeyRegister key = *k;
    if ((key & ~LINEAR_KEY_MASK) != 0 && count > 0) {
        // Only the first step of a run can leave the linear range; take it alone.
        table_run(data, 1, &key);
        data += BLOCK_BYTES;
        --count;
    }
    while (count >= batch) {
        // An odd stretch keeps the lanes off the same cache sets.
        std::size_t stretch = count / batch;
        if (stretch > 1 && stretch % 2 == 0) --stretch;
        key = transform_lanes<Gates, S>(data, stretch, key, decode);
        data += stretch * batch * BLOCK_BYTES;
        count -= stretch * batch;
    }
    table_run(data, count, &key);
    *k = key;
}

}  // namespace bitsliced
}  // namespace
}  // namespace zel

#ifdef ZEL_SLICE_TARGET
ZEL_TARGET_POP
#endif
