#pragma once
// The block-run transform bitsliced over 256 blocks with AVX2: bit b of every block
// in one 256-bit register, so the S-boxes become boolean circuits and E and P become
// mere register choices. Chosen at run time; the table kernel serves CPUs without
// AVX2 and runs shorter than one batch. Off x86 the build has no AVX2 code at all:
// bitslice_kernel_available() is false there and these entry points run the table
// kernel.
#include <cstddef>
#include <cstdint>

#include "cipher/block_cipher.h"

namespace zel {

inline constexpr std::size_t BITSLICE_BLOCKS = 256;

// The BlockRun contract; only call when bitslice_kernel_available().
void encode_blocks_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k);
void decode_blocks_bitsliced(std::uint8_t* data, std::size_t count, KeyRegister* k);

}  // namespace zel
