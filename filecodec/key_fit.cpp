/*
 * Tests a key without decoding the whole file: key_fit reads the last block through a plan, and
 * key_fit_of moves the key register on to that block, decodes it and inspects its padding.
 */
#include "filecodec/key_fit.h"

#include <cstring>

#include "filecodec/format.h"

namespace zel {

KeyFit key_fit_of(const std::uint8_t* header, const std::uint8_t* last_block, std::uint64_t encoded_size,
                  const KeySetting& key) {
    const std::uint64_t plain_size = header_plain_size(header);
    if (!is_well_formed(encoded_size, plain_size)) return KeyFit::malformed;
    // The shape check has to come first, since a size below 12 would wrap here. 28 bytes give (28
    // - 4) / 8 - 1 = 2, the third block.
    const std::uint64_t last = (encoded_size - HEADER_BYTES) / BLOCK_BYTES - 1;
    KeyRegister k = advance_key_by(first_block_key(key), last);
    std::uint8_t block[BLOCK_BYTES];
    std::memcpy(block, last_block, sizeof block);
    DISPATCH_KERNEL.decode(block, 1, &k);
    // A plain_size of 13 gives pad 3, so bytes 5 to 7 must be zero.
    const std::uint64_t pad = pad_count(plain_size);
    for (std::uint64_t i = BLOCK_BYTES - pad; i < BLOCK_BYTES; ++i)
        if (block[i] != 0) return KeyFit::wrong;
    return pad == 1 ? KeyFit::probable : KeyFit::fits;
}

KeyFit key_fit(const PassPlan& plan, const KeySetting& key) {
    std::uint8_t header[HEADER_BYTES], last_block[BLOCK_BYTES];
    store_header(header, plan.plain_size);
    if (!read_at(plan.in_file, last_block, sizeof last_block, plan.body_offset + plan.body_bytes - BLOCK_BYTES))
        return KeyFit::read_failed;
    return key_fit_of(header, last_block, plan.body_offset + plan.body_bytes, key);
}

}  // namespace zel
