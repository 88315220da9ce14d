#include "cipher/block_cipher.h"

#include "cipher/block_runs.h"
#include "cipher/reference.h"

namespace zel {

void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_run<encode_block, advance_key>(data, count, k);
}

void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_run<decode_block, advance_key>(data, count, k);
}

const BlockKernel FAST_KERNEL = {encode_blocks, decode_blocks};
const BlockKernel LITERAL_KERNEL = {reference::encode_blocks, reference::decode_blocks};

}  // namespace zel
