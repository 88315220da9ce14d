#include "libzel/buffer_pass.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "filecodec/format.h"

namespace zel {

namespace {

// A pass over `blocks` blocks of body. Encoding, the source is the plain bytes and
// the blocks past plain_size are padding; decoding, the source is the body and only
// plain_size bytes are kept.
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
        if (supplied > 0) std::memcpy(target, job.source + offset, supplied);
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

// C linkage for pthread_create, internal linkage so that the name cannot clash with a
// name of the program linking the library.
extern "C" {
static void* buffer_worker_main(void* arg);
}

void* buffer_worker_main(void* arg) {
    work(*static_cast<Job*>(arg));
    return nullptr;
}

// As the file passes choose it, but for the writes that a buffer does not have: a
// worker alone takes the smallest.
std::uint64_t default_chunk_blocks(std::uint64_t blocks, std::uint64_t workers) {
    return workers == 1 ? MIN_CHUNK_BLOCKS : balanced_chunk_blocks(blocks, workers);
}

void run_job(Job& job, const KeySetting& key, const PassOptions& options) {
    if (job.blocks == 0) return;
    // Up to the smallest chunk a buffer is one chunk whatever the processors.
    const std::uint64_t worker_limit =
        thread_limit(options, options.chunk_blocks == 0 && job.blocks <= MIN_CHUNK_BLOCKS);
    job.chunk_blocks =
        options.chunk_blocks != 0 ? options.chunk_blocks : default_chunk_blocks(job.blocks, worker_limit);
    job.chunk_count = (job.blocks + job.chunk_blocks - 1) / job.chunk_blocks;
    job.next_key = first_block_key(key);
    if (job.chunk_count == 1) {
        run_chunk(job, 0, job.next_key);
        return;
    }
    // The calling thread works too, so a thread that cannot be started only costs speed.
    const auto helpers = unsigned(std::min(worker_limit, job.chunk_count) - 1);
    pthread_t threads[MAX_THREADS];
    unsigned started = 0;
    for (; started < helpers; ++started)
        if (pthread_create(&threads[started], nullptr, buffer_worker_main, &job) != 0) break;
    work(job);
    for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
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
    run_job(job, key, options);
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
    run_job(job, key, options);
}

}  // namespace zel
