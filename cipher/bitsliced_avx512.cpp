// The bitsliced kernel with AVX-512 (F, VL, BW) and GFNI, checked at run time.
#define ZEL_SLICE_TARGET "avx512f,avx512vl,avx512bw,gfni"
#include <immintrin.h>

#include "cipher/bitsliced.h"

ZEL_TARGET_PUSH(ZEL_SLICE_TARGET)

namespace zel {

namespace {

using Slice = bitsliced::VectorOf<32>::u64;

// The three-input cells, each one ternary-logic instruction.
struct CellGates : bitsliced::PlainGates {
    static constexpr bool CELLS = true;
    static constexpr const std::array<SBoxCellCircuit, 8>& CIRCUITS = SBOX_CELLS;
    template <std::uint8_t TABLE>
    static ZEL_INLINE Slice ternary(Slice a, Slice b, Slice c) {
        return reinterpret_cast<Slice>(_mm256_ternarylogic_epi64(
            reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b), reinterpret_cast<__m256i>(c), TABLE));
    }
};

void encode_avx512(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<CellGates, Slice>(data, count, k, false);
}

void decode_avx512(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<CellGates, Slice>(data, count, k, true);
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
