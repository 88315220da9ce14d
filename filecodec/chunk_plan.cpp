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
        // A body of at most two of the smallest chunks makes one or two chunks, and so
        // runs on one thread (below).
        const std::uint64_t limit = thread_limit(options, default_chunks && body_blocks <= 2 * MIN_CHUNK_BLOCKS);
        plan.chunk_blocks = default_chunks ? balanced_chunk_blocks(body_blocks, limit) : options.chunk_blocks;
        plan.chunk_count = (body_blocks + plan.chunk_blocks - 1) / plan.chunk_blocks;
        // One or two chunks are not worth a thread: the second is at most a sliver past
        // a whole chunk, or the chunks are small. By default a thread is taken only for
        // about CHUNKS_PER_WORKER chunks of its own, since a start costs more than a few
        // chunks' work (a file of 1 MiB took longer on 15 threads than on one); a thread
        // count set by the caller is kept, up to one thread a chunk.
        const std::uint64_t useful = options.threads != 0 ? plan.chunk_count : plan.chunk_count / CHUNKS_PER_WORKER;
        plan.threads = unsigned(plan.chunk_count <= 2 ? 1 : std::clamp<std::uint64_t>(useful, 1, limit));
        return plan;
    }
    // A buffer of fewer than two of the smallest chunks is one chunk whatever the
    // processors, and a worker alone takes the smallest: there are no writes to
    // gather. A pool thread is woken rather than started, but the wake-ups and the
    // hand-over still cost about a chunk's work each, so by default a thread is taken
    // for MEMORY_CHUNKS_PER_THREAD whole chunks (1 MiB ran in 227 us on 15 threads
    // against 76 on three); a part chunk never counts, and a count set by the caller
    // is kept, up to one thread a whole chunk.
    const std::uint64_t limit = thread_limit(options, default_chunks && body_blocks < 2 * MIN_CHUNK_BLOCKS);
    plan.chunk_blocks = !default_chunks ? options.chunk_blocks
                        : limit == 1    ? MIN_CHUNK_BLOCKS
                                        : balanced_chunk_blocks(body_blocks, limit);
    plan.chunk_count = (body_blocks + plan.chunk_blocks - 1) / plan.chunk_blocks;
    const std::uint64_t whole_chunks = body_blocks / plan.chunk_blocks;
    const std::uint64_t useful = options.threads != 0 ? whole_chunks : whole_chunks / MEMORY_CHUNKS_PER_THREAD;
    plan.threads = unsigned(std::clamp<std::uint64_t>(std::min(limit, useful), 1, MAX_THREADS));
    return plan;
}

}  // namespace zel
