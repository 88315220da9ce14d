#pragma once
// The encoded file: a 4-byte little-endian plain_size, then the body of encoded
// blocks, the plain bytes padded with 1 to 8 zero bytes to a whole number of blocks.
#include <cstdint>

#include "cipher/block_cipher.h"

namespace zel {

inline constexpr std::uint64_t HEADER_BYTES = 4;

constexpr void store_header(std::uint8_t* header, std::uint64_t plain_size) {
    store32_le(header, std::uint32_t(plain_size));
}

constexpr std::uint64_t header_plain_size(const std::uint8_t* header) { return load32_le(header); }

// plain_size is 32 bits and the body must still fit its padding.
inline constexpr std::uint64_t MAX_PLAIN_SIZE = 0xFFFFFFFFull - BLOCK_BYTES;

constexpr std::uint64_t pad_count(std::uint64_t plain_size) { return BLOCK_BYTES - plain_size % BLOCK_BYTES; }

constexpr std::uint64_t body_length(std::uint64_t plain_size) { return plain_size + pad_count(plain_size); }

// The longest body: that of the largest plain file. A body of 2^32 bytes would fit a
// plain_size too, but no encoder of the format makes one, and it could not be encoded
// again.
inline constexpr std::uint64_t MAX_BODY_BYTES = body_length(MAX_PLAIN_SIZE);

// The shape the encoder produces: at least one block, whole blocks, no more than the
// largest plain file gives, and a plain_size that leaves 1 to 8 bytes of padding.
constexpr bool is_well_formed(std::uint64_t file_size, std::uint64_t plain_size) {
    if (file_size < HEADER_BYTES + BLOCK_BYTES || file_size > HEADER_BYTES + MAX_BODY_BYTES) return false;
    const std::uint64_t body = file_size - HEADER_BYTES;
    return body % BLOCK_BYTES == 0 && plain_size + BLOCK_BYTES >= body && plain_size < body;
}

}  // namespace zel
