// The bitsliced kernel with AVX2, checked at run time: 256-bit slices, 256 blocks a
// batch. (The template form measures as fast as the kernel hand-written in AVX2's
// intrinsics that it replaced.)
#define ZEL_SLICE_TARGET "avx2"
#include "cipher/bitsliced.h"

ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)

namespace zel {

namespace {

using Slice = bitsliced::VectorOf<32>::u64;

void encode_avx2(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, Slice>(data, count, k, false);
}

void decode_avx2(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, Slice>(data, count, k, true);
}

}  // namespace

}  // namespace zel

ZEL_TARGET_POP

namespace zel {

namespace {

bool avx2_runs_here() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}  // namespace

const BlockKernel AVX2_KERNEL = {"avx2", encode_avx2, decode_avx2, avx2_runs_here};

}  // namespace zel
