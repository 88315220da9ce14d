#include "cipher/block_cipher.h"

#include "cipher/bitslice_kernel.h"
#include "cipher/reference.h"
#include "cipher/table_kernel.h"

namespace zel {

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
const BlockKernel TABLE_KERNEL = {encode_blocks_table, decode_blocks_table};
const BlockKernel BITSLICED_KERNEL = {encode_blocks_bitsliced, decode_blocks_bitsliced};
const BlockKernel REFERENCE_KERNEL = {reference::encode_blocks, reference::decode_blocks};

}  // namespace zel
