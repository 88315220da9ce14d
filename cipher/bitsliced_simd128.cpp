// The bitsliced kernel on 128-bit vectors: 128 blocks a batch. SSE2 on x86-64 and
// NEON on ARM64 are the baseline of those targets; 32-bit x86 has no SSE2 in its
// baseline, so there this file alone is built for it and a run-time check guards it.
#if defined(__i386__)
#define ZEL_SLICE_TARGET "sse2"
#endif
#include "cipher/bitsliced.h"

#ifdef ZEL_SLICE_TARGET
ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)
#endif

namespace zel {

namespace {

using Slice = bitsliced::VectorOf<16>::u64;

void encode_simd128(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, Slice>(data, count, k, false);
}

void decode_simd128(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, Slice>(data, count, k, true);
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
