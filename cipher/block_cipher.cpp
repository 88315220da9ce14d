#include "cipher/block_cipher.h"

#include "cipher/reference.h"
#include "cipher/table_kernel.h"
#ifdef ZEL_BITSLICE_KERNEL
#include "cipher/bitslice_kernel.h"
#endif

namespace zel {

#ifdef ZEL_BITSLICE_KERNEL

namespace {

// Bitsliced where the CPU has AVX2 and the run fills a batch; tables otherwise.
void encode_blocks_dispatched(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    if (count >= BITSLICE_BLOCKS && bitslice_kernel_available())
        encode_blocks_bitsliced(data, count, k);
    else
        encode_blocks_table(data, count, k);
}

void decode_blocks_dispatched(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    if (count >= BITSLICE_BLOCKS && bitslice_kernel_available())
        decode_blocks_bitsliced(data, count, k);
    else
        decode_blocks_table(data, count, k);
}

}  // namespace

const BlockKernel DISPATCH_KERNEL = {encode_blocks_dispatched, decode_blocks_dispatched};
const BlockKernel BITSLICED_KERNEL = {encode_blocks_bitsliced, decode_blocks_bitsliced};

#else

// A processor the bitsliced kernel is not written for: the tables serve every run,
// and the bitsliced entry, never reported available, stands on them as well.
const BlockKernel DISPATCH_KERNEL = {encode_blocks_table, decode_blocks_table};
const BlockKernel BITSLICED_KERNEL = {encode_blocks_table, decode_blocks_table};

bool bitslice_kernel_available() { return false; }

#endif

const BlockKernel TABLE_KERNEL = {encode_blocks_table, decode_blocks_table};
const BlockKernel REFERENCE_KERNEL = {reference::encode_blocks, reference::decode_blocks};

}  // namespace zel
