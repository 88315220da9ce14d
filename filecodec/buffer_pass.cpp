#include "filecodec/buffer_pass.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "filecodec/chunk_plan.h"
#include "filecodec/format.h"
#include "filecodec/worker_pool.h"

namespace zel {

namespace {

// A pass over `blocks` blocks of body. Encoding, the source is the plain bytes and
// the blocks past plain_size are padding; decoding, the source is the body and only
// plain_size bytes are kept. A range of blocks counts as encoding with every block
// supplied, its source perhaps the target itself.
struct Job {
    bool encoding;
    BlockRun transform;
    const std::uint8_t* source;
    std::uint8_t* target;  // where block 0 goes
    std::uint64_t plain_size;
    std::uint64_t blocks;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;

    std::mutex lock;  // guards the two below: chunks are claimed in order
    std::uint64_t next_chunk = 0;
    KeyRegister next_key = 0;
};

// The kernels take blocks at any address, so they work in the caller's output itself;
// only a decoded piece that ends past plain_size goes through a piece on the stack, as
// the output has no room for its padding.
constexpr std::size_t PIECE_BLOCKS = 4096;  // 32 KiB: stays in the core's cache between copy and cipher

// Blocks first..first+count-1 with *key the register of the first.
void transform_piece(const Job& job, std::uint64_t first, std::uint64_t count, KeyRegister* key) {
    // Places in the caller's buffers, which exist: they fit size_t on every target.
    const auto offset = std::size_t(first * BLOCK_BYTES), length = std::size_t(count * BLOCK_BYTES);
    const auto plain_size = std::size_t(job.plain_size);
    std::uint8_t* const target = job.target + offset;
    if (job.encoding) {
        const std::size_t supplied = plain_size > offset ? std::min(length, plain_size - offset) : 0;
        if (supplied > 0 && job.source != job.target) std::memcpy(target, job.source + offset, supplied);
        std::memset(target + supplied, 0, length - supplied);
        job.transform(target, length / BLOCK_BYTES, key);
    } else if (offset + length <= plain_size) {
        std::memcpy(target, job.source + offset, length);
        job.transform(target, length / BLOCK_BYTES, key);
    } else {
        std::uint8_t piece[PIECE_BLOCKS * BLOCK_BYTES];
        std::memcpy(piece, job.source + offset, length);
        job.transform(piece, length / BLOCK_BYTES, key);
        std::memcpy(target, piece, plain_size - offset);
    }
}

void run_chunk(const Job& job, std::uint64_t chunk, KeyRegister key) {
    const std::uint64_t first = chunk * job.chunk_blocks;
    const std::uint64_t count = std::min(job.chunk_blocks, job.blocks - first);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(PIECE_BLOCKS, count - done);
        transform_piece(job, first + done, n, &key);
        done += n;
    }
}

void work(Job& job) {
    for (;;) {
        KeyRegister key;
        std::uint64_t chunk;
        {
            const std::lock_guard<std::mutex> guard(job.lock);
            if (job.next_chunk >= job.chunk_count) return;
            chunk = job.next_chunk++;
            key = job.next_key;
            job.next_key = advance_key_by(key, job.chunk_blocks);
        }
        run_chunk(job, chunk, key);
    }
}

void helper_work(void* context) { work(*static_cast<Job*>(context)); }

void run_job(Job& job, KeyRegister first_key, const PassOptions& options) {
    const ChunkPlan plan = plan_chunks(job.blocks, ChunkWork::memory, options);
    if (plan.chunk_count == 0) return;
    job.chunk_blocks = plan.chunk_blocks;
    job.chunk_count = plan.chunk_count;
    job.next_key = first_key;
    if (plan.threads == 1) {
        KeyRegister k = job.next_key;
        for (std::uint64_t chunk = 0; chunk < job.chunk_count; ++chunk) {
            run_chunk(job, chunk, k);
            k = advance_key_by(k, job.chunk_blocks);
        }
        return;
    }
    // The calling thread works too, so a helper that cannot be had only costs speed.
    SharedWork shared;
    shared.run = helper_work;
    shared.context = &job;
    share_work(&shared, plan.threads - 1);
    work(job);
    end_shared_work(&shared);
}

}  // namespace

void encode_buffer(const KeySetting& key, const std::uint8_t* plain, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options) {
    store32_le(out, std::uint32_t(plain_size));
    Job job;
    job.encoding = true;
    job.transform = options.kernel->encode;
    job.source = plain;
    job.target = out + HEADER_BYTES;
    job.plain_size = plain_size;
    job.blocks = body_length(plain_size) / BLOCK_BYTES;
    run_job(job, first_block_key(key), options);
}

void decode_buffer(const KeySetting& key, const std::uint8_t* encoded, std::uint64_t plain_size, std::uint8_t* out,
                   const PassOptions& options) {
    Job job;
    job.encoding = false;
    job.transform = options.kernel->decode;
    job.source = encoded + HEADER_BYTES;
    job.target = out;
    job.plain_size = plain_size;
    job.blocks = (plain_size + BLOCK_BYTES - 1) / BLOCK_BYTES;
    run_job(job, first_block_key(key), options);
}

void transform_blocks(BlockRun transform, KeyRegister first_key, const std::uint8_t* in, std::uint64_t n_blocks,
                      std::uint8_t* out, const PassOptions& options) {
    Job job;
    job.encoding = true;
    job.transform = transform;
    job.source = in;
    job.target = out;
    job.plain_size = n_blocks * BLOCK_BYTES;
    job.blocks = n_blocks;
    run_job(job, first_key, options);
}

}  // namespace zel
