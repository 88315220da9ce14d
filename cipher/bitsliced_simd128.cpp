// The bitsliced kernel on 128-bit vectors: 128 blocks a batch. SSE2 on x86-64 and
// NEON on ARM64 are the baseline of those targets; 32-bit x86 has no SSE2 in its
// baseline, so there this file alone is built for it and a run-time check guards it.
#if defined(__i386__)
#define ZEL_SLICE_TARGET "sse2"
#endif
#include "cipher/bitsliced.h"

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#include "cipher/sbox_circuits_sse2.h"
#endif

#ifdef ZEL_SLICE_TARGET
ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)
#endif

namespace zel {

namespace {

using Slice = bitsliced::VectorOf<16>::u64;

#if defined(__aarch64__)
// NEON has a select (BSL), so the circuits with selects; and the transposes' swaps
// take two or three instructions where shifts and masks take six: TRN1 and TRN2 at a
// distance of whole bytes, shift-and-insert at 4 bits, selects at 2 and 1.
struct Gates : bitsliced::PlainGates {
    static constexpr bool BYTE_SWAPS = true;
    static constexpr const std::array<SBoxCircuit, 8>& CIRCUITS = SBOX_SELECT_CIRCUITS;
    static ZEL_INLINE Slice select(Slice a, Slice b, Slice c) { return vbslq_u64(a, b, c); }
    template <int J>
    static ZEL_INLINE void swap(Slice& a, Slice& b) {
        if constexpr (J == 4) {
            const uint8x16_t x = vreinterpretq_u8_u64(a), y = vreinterpretq_u8_u64(b);
            a = vreinterpretq_u64_u8(vsliq_n_u8(x, y, 4));
            b = vreinterpretq_u64_u8(vsriq_n_u8(y, x, 4));
        } else if constexpr (J == 8) {
            bitsliced::swap_elements<bitsliced::VectorOf<16>::u8>(a, b);
        } else if constexpr (J == 16) {
            bitsliced::swap_elements<bitsliced::VectorOf<16>::u16>(a, b);
        } else if constexpr (J == 32) {
            bitsliced::swap_elements<bitsliced::VectorOf<16>::u32>(a, b);
        } else {
            // b takes a's high parts into its low ones, a takes b's low parts up.
            const uint64x2_t m = vdupq_n_u64(bitsliced::SWAP_MASK<J>), x = a, y = b;
            a = vbslq_u64(vshlq_n_u64(m, J), vshlq_n_u64(y, J), x);
            b = vbslq_u64(m, vshrq_n_u64(x, J), y);
        }
    }
};
#else
// SSE2's instructions overwrite an operand, so the compiler copies a signal that lives
// on and spills what its sixteen registers cannot hold: the same gates in an order
// that leaves fewer of both.
struct Gates : bitsliced::PlainGates {
    static constexpr const std::array<SBoxCircuit, 8>& CIRCUITS = SBOX_SSE2_CIRCUITS;
};
#endif

void encode_simd128(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<Gates, Slice>(data, count, k, false);
}

void decode_simd128(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<Gates, Slice>(data, count, k, true);
}

}  // namespace

}  // namespace zel

#ifdef ZEL_SLICE_TARGET
ZEL_TARGET_POP
#endif

namespace zel {

namespace {

bool simd128_runs_here() {
#if defined(__i386__)
    static const bool available = __builtin_cpu_supports("sse2");
    return available;
#else
    return true;
#endif
}

}  // namespace

const BlockKernel SIMD128_KERNEL = {"simd128", encode_simd128, decode_simd128, simd128_runs_here};

}  // namespace zel
