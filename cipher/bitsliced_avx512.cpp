// The bitsliced kernel with AVX-512 (F, VL, BW) and GFNI, checked at run time: 512-bit
// slices, 512 blocks a batch. GFNI's affine transform turns the 8x8 bit matrix of each
// 64-bit lane in one instruction, which takes the bit levels of the transposes; the
// gates stay plain operators, which the compiler fuses into ternary-logic
// instructions (vpternlogq), measured faster than the search's three-input cells
// written out as such.
#define ZEL_SLICE_TARGET "avx512f,avx512vl,avx512bw,gfni"
#include <immintrin.h>

#include "cipher/bitsliced.h"

ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)

namespace zel {

namespace {

using Slice = bitsliced::VectorOf<64>::u64;

// Operand x of the affine transform picks, for output byte j, one bit of every byte
// of the matrix: bit j (on the way in), bit 7 - j (on the way out).
struct Gates : bitsliced::PlainGates {
    static constexpr bool BIT_MATRICES = true;
    static ZEL_INLINE Slice bit_matrix_in(Slice x) {
        return reinterpret_cast<Slice>(
            _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(0x8040201008040201ll), reinterpret_cast<__m512i>(x), 0));
    }
    static ZEL_INLINE Slice bit_matrix_out(Slice x) {
        return reinterpret_cast<Slice>(
            _mm512_gf2p8affine_epi64_epi8(_mm512_set1_epi64(0x0102040810204080ll), reinterpret_cast<__m512i>(x), 0));
    }
};

void encode_avx512(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<Gates, Slice>(data, count, k, false);
}

void decode_avx512(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<Gates, Slice>(data, count, k, true);
}

}  // namespace

}  // namespace zel

ZEL_TARGET_POP

namespace zel {

namespace {

bool avx512_runs_here() {
    static const bool available = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                  __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
    return available;
}

}  // namespace

const BlockKernel AVX512_KERNEL = {"avx512", encode_avx512, decode_avx512, avx512_runs_here};

}  // namespace zel
