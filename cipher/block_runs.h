#pragma once
// A run of consecutive blocks in place, each with its own step of the register.
#include <cstddef>
#include <cstdint>

#include "cipher/bytes.h"
#include "cipher/cipher_types.h"

namespace zel {

template <Block (*TRANSFORM)(Block, KeyRegister), KeyRegister (*ADVANCE)(KeyRegister)>
void transform_run(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    KeyRegister key = *k;
    for (std::size_t i = 0; i < count; ++i, data += BLOCK_BYTES) {
        const Block out = TRANSFORM({load32_le(data), load32_le(data + 4)}, key);
        key = ADVANCE(key);
        store32_le(data, out.w0);
        store32_le(data + 4, out.w1);
    }
    *k = key;
}

}  // namespace zel
