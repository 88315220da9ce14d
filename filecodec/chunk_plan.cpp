#include "filecodec/chunk_plan.h"

#include "platform/cpu.h"

namespace zel {

namespace {

inline constexpr std::uint64_t MEMORY_CHUNKS_PER_THREAD = 4;

// The caller's count, or else the usable processors, within 1..MAX_THREADS. Where the
// work is one piece whatever the count it is 1 without asking.
std::uint64_t thread_limit(const PassOptions& options, bool one_piece_anyway) {
    std::uint64_t limit = options.threads;
    if (limit == 0) limit = one_piece_anyway ? 1 : recent_cpu_count();
    return std::clamp<std::uint64_t>(limit, 1, MAX_THREADS);
}

}  // namespace

ChunkPlan plan_chunks(std::uint64_t body_blocks, ChunkWork work, const PassOptions& options) {
    ChunkPlan plan;
    const bool default_chunks = options.chunk_blocks == 0;
    if (work == ChunkWork::files) {
        // By default a body below FILE_THREADS_FROM_BYTES runs on one thread (and is
        // cut as on one core) without asking for the processors; past it the pass takes
        // file_pass_threads of them. A thread count set by the caller is kept, up to one
        // thread a chunk.
        const std::uint64_t body_bytes = body_blocks * BLOCK_BYTES;
        const std::uint64_t limit = thread_limit(options, body_bytes < FILE_THREADS_FROM_BYTES);
        const std::uint64_t wanted = options.threads != 0 ? limit : file_pass_threads(body_bytes, unsigned(limit));
        plan.chunk_blocks = default_chunks ? balanced_chunk_blocks(body_blocks, wanted) : options.chunk_blocks;
        plan.chunk_count = (body_blocks + plan.chunk_blocks - 1) / plan.chunk_blocks;
        // One or two chunks are not worth a thread: the second is at most a sliver past
        // a whole chunk, or the chunks are small.
        const std::uint64_t useful = options.threads != 0 ? plan.chunk_count : wanted;
        plan.threads = unsigned(plan.chunk_count <= 2 ? 1 : std::clamp<std::uint64_t>(useful, 1, limit));
        return plan;
    }
    // A buffer of fewer than two of the smallest chunks is one chunk whatever the
    // processors, and a thread alone takes the largest: it has nobody to balance
    // with, and a range read from a file (a reader's) goes in with one read a chunk
    // (1 MiB reads on one core took 1.05 times as long in chunks of 64 KiB as in
    // pieces of 128 KiB, and 0.965 times in chunks of 256 KiB). A pool thread is
    // woken rather than started, but the wake-ups and the hand-over still cost about
    // a chunk's work each, so by default a thread is taken for
    // MEMORY_CHUNKS_PER_THREAD whole chunks (1 MiB ran in 227 us on 15 threads
    // against 76 on three); a part chunk never counts, and a count set by the caller
    // is kept, up to one thread a whole chunk.
    const std::uint64_t limit = thread_limit(options, default_chunks && body_blocks < 2 * MIN_CHUNK_BLOCKS);
    plan.chunk_blocks = !default_chunks ? options.chunk_blocks
                        : limit == 1    ? MAX_CHUNK_BLOCKS
                                        : balanced_chunk_blocks(body_blocks, limit);
    plan.chunk_count = (body_blocks + plan.chunk_blocks - 1) / plan.chunk_blocks;
    const std::uint64_t whole_chunks = body_blocks / plan.chunk_blocks;
    const std::uint64_t useful = options.threads != 0 ? whole_chunks : whole_chunks / MEMORY_CHUNKS_PER_THREAD;
    plan.threads = unsigned(std::clamp<std::uint64_t>(std::min(limit, useful), 1, MAX_THREADS));
    return plan;
}

}  // namespace zel
