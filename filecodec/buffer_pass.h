#pragma once
// Whole encodings in memory. The body is cut into chunks that all usable cores
// transform, each chunk's first key reached by a jump of the register, so the bytes
// are those of the file passes whatever the cut or the number of threads.
#include <cstdint>

#include "filecodec/passes.h"

namespace zel {

// plain_size bytes (at most MAX_PLAIN_SIZE) into the header and body_length(plain_size)
// bytes of body at out.
void encode_buffer(const KeySetting& key, const std::uint8_t* plain, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options = {});

// A well-formed encoding of plain_size bytes (its header already read) into plain_size
// bytes at out.
void decode_buffer(const KeySetting& key, const std::uint8_t* encoded, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options = {});

// n_blocks whole blocks from in to out, which is in itself or does not overlap it: body
// blocks first_block.., block 0's register being block0_key.
void transform_blocks(BlockRun transform, KeyRegister block0_key, std::uint64_t first_block, const std::uint8_t* in,
                      std::uint64_t n_blocks, std::uint8_t* out, const PassOptions& options = {});

// n_blocks blocks from in through transform into out, which keeps the first `kept`
// bytes of the result only (a stream's pieces): *key is the first block's register,
// and is left at the next one's.
void transform_kept(BlockRun transform, KeyRegister* key, const std::uint8_t* in, std::uint64_t n_blocks,
                    std::uint8_t* out, std::uint64_t kept);

}  // namespace zel
