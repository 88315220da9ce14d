/*
 * Builds the whole encoded file in one zero-filled buffer: the plain size goes into the header,
 * the plain bytes follow, and the reference cipher encodes the padded body in place.
 */
#include "tests/reference_encoding.h"

#include <algorithm>

#include "cipher/reference.h"
#include "filecodec/format.h"

namespace zel::test {

std::vector<std::uint8_t> reference_encoding(const std::vector<std::uint8_t>& plain, const KeySetting& key) {
    std::vector<std::uint8_t> out(HEADER_BYTES + body_length(plain.size()), 0);
    store32_le(out.data(), std::uint32_t(plain.size()));
    std::copy(plain.begin(), plain.end(), out.begin() + HEADER_BYTES);
    KeyRegister k = first_block_key(key);
    reference::encode_blocks(out.data() + HEADER_BYTES, (out.size() - HEADER_BYTES) / BLOCK_BYTES, &k);
    return out;
}

}  // namespace zel::test
