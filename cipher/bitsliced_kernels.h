#pragma once
// The bitsliced kernels, a file each, and the widths they are built for: 64-bit words
// everywhere; 128-bit vectors on x86 (SSE2, checked at run time on 32-bit x86) and on
// ARM64 (NEON); AVX2 and AVX-512 on x86, checked at run time. The build defines
// ZEL_KERNEL_SIMD128, ZEL_KERNEL_AVX2 and ZEL_KERNEL_AVX512 where it adds their files.
#include <cstdint>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"

namespace zel {

// The jump over one lane's stretch of a run, kept per thread for the few stretches in
// use, one cache for every kernel (cipher/stretch_jump.cpp).
const KeyByteTables& stretch_jump_tables(std::uint64_t stretch);

extern const BlockKernel SCALAR64_KERNEL;
#ifdef ZEL_KERNEL_SIMD128
extern const BlockKernel SIMD128_KERNEL;
#endif
#ifdef ZEL_KERNEL_AVX2
extern const BlockKernel AVX2_KERNEL;
#endif
#ifdef ZEL_KERNEL_AVX512
extern const BlockKernel AVX512_KERNEL;
#endif

}  // namespace zel
