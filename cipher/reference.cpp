/*
 * Runs the bit-serial block transforms over whole runs; decoding also steps the register forward,
 * with the same advance_key.
 */
#include "cipher/reference.h"

namespace zel::reference {

void encode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_run<encode_block, advance_key>(data, count, k);
}

void decode_blocks(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    transform_run<decode_block, advance_key>(data, count, k);
}

}  // namespace zel::reference
