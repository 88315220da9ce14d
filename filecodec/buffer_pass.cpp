/*
 * Runs the cipher between memory buffers by describing each job as a ChunkPass with a memory
 * source and sink. The public functions differ in how many bytes they supply and keep, and in
 * which block the key belongs to. No buffer size is checked here, so callers must provide room for
 * everything kept.
 */
#include "filecodec/buffer_pass.h"

#include "filecodec/chunk_pass.h"
#include "filecodec/format.h"

namespace zel {

namespace {

// blocks blocks from memory into memory, with source_bytes of them supplied (zeros
// after) and kept_bytes kept.
void memory_pass(ChunkCipher cipher, std::uint64_t first_block, const std::uint8_t* source, std::uint64_t source_bytes,
                 std::uint8_t* target, std::uint64_t kept_bytes, std::uint64_t blocks, const PassOptions& options) {
    ChunkPass pass;
    pass.source.bytes = source;
    pass.source.supplied = source_bytes;
    pass.sink.kind = SinkKind::memory;
    pass.sink.bytes = target;
    pass.sink.kept = kept_bytes;
    pass.cipher = cipher;
    pass.first_block = first_block;
    pass.blocks = blocks;
    run_chunk_pass(pass, {}, options);
}

}  // namespace

void encode_buffer(const KeySetting& key, const std::uint8_t* plain, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options) {
    store_header(out, plain_size);
    const std::uint64_t body = body_length(plain_size);
    // Only plain_size bytes are supplied, and zeros fill the rest of the body, but the whole body
    // is kept.
    memory_pass({options.kernel->encode, first_block_key(key)}, 0, plain, plain_size, out + HEADER_BYTES, body,
                body / BLOCK_BYTES, options);
}

// The blocks that hold plain bytes; a block of padding alone is left out.
void decode_buffer(const KeySetting& key, const std::uint8_t* encoded, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options) {
    // Rounds up to whole blocks: 13 plain bytes need (13 + 7) / 8 = 2 blocks, so 16 bytes are read
    // and 13 kept. A size of 0 gives no blocks.
    const std::uint64_t blocks = (plain_size + BLOCK_BYTES - 1) / BLOCK_BYTES;
    memory_pass({options.kernel->decode, first_block_key(key)}, 0, encoded + HEADER_BYTES, blocks * BLOCK_BYTES, out,
                plain_size, blocks, options);
}

// block0_key is the key of block 0 even when first_block is later; the pass receives both.
void transform_blocks(BlockRun transform, KeyRegister block0_key, std::uint64_t first_block, const std::uint8_t* in,
                      std::uint64_t n_blocks, std::uint8_t* out, const PassOptions& options) {
    memory_pass({transform, block0_key}, first_block, in, n_blocks * BLOCK_BYTES, out, n_blocks * BLOCK_BYTES, n_blocks,
                options);
}

void transform_kept(BlockRun transform, KeyRegister* key, const std::uint8_t* in, std::uint64_t n_blocks,
                    std::uint8_t* out, std::uint64_t kept) {
    if (n_blocks == 0) return;
    // *key already belongs to the first block given, hence first block 0. It then moves on by
    // n_blocks, however few bytes were kept, so calls of 3 and 2 blocks continue like one of 5.
    memory_pass({transform, *key}, 0, in, n_blocks * BLOCK_BYTES, out, kept, n_blocks, {});
    *key = advance_key_by(*key, n_blocks);
}

}  // namespace zel
