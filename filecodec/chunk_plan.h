#pragma once
// How a body is cut into chunks, and how many threads share them: one rule for the
// file passes and the buffer calls, which differ only in what a thread costs them.
#include <algorithm>
#include <cstdint>

#include "filecodec/passes.h"

namespace zel {

// By default a chunk is about an eighth of one worker's share of the body, so that
// the work stays balanced and a small file does not pay for fresh buffers out of
// proportion to itself, within these bounds (whole 64 KiB steps). The same holds
// for one or two threads: a larger chunk means fewer calls to the system, and on
// one core a chunk of 256 KiB runs faster than one of 64 (the file passes).
inline constexpr std::uint64_t MIN_CHUNK_BLOCKS = 8192;   // 64 KiB
inline constexpr std::uint64_t MAX_CHUNK_BLOCKS = 32768;  // 256 KiB: stays in a core's cache
inline constexpr std::uint64_t CHUNKS_PER_WORKER = 8;
inline constexpr unsigned MAX_THREADS = 32;  // up to two buffers each, 12 MiB in all
// Within a chunk, memory copied into place goes through the cipher in pieces of this
// many blocks, which stay in the core's cache between the copy and the cipher.
inline constexpr std::uint64_t CACHE_PIECE_BLOCKS = 4096;  // 32 KiB

// The eighth of a worker's share, in whole 64 KiB steps within the bounds.
constexpr std::uint64_t balanced_chunk_blocks(std::uint64_t body_blocks, std::uint64_t workers) {
    const std::uint64_t share = body_blocks / (workers * CHUNKS_PER_WORKER);
    const std::uint64_t rounded = (share + MIN_CHUNK_BLOCKS - 1) / MIN_CHUNK_BLOCKS * MIN_CHUNK_BLOCKS;
    return std::clamp(rounded, MIN_CHUNK_BLOCKS, MAX_CHUNK_BLOCKS);
}

// The file passes' helpers: a pass takes none below FILE_THREADS_FROM_BYTES of body,
// and from there one thread for every FILE_BYTES_PER_THREAD, within the processors. On
// a 15-processor AMD EPYC (AVX-512, tmpfs, shared with other work; alternating runs
// against one pinned core) no count of threads paid below 16 MiB: 1 to 4 MiB took
// 1.02-1.26 times one core's time with 2 to 15 threads, 8 MiB 0.95-1.19 (as often
// slower as faster); from 16 MiB four threads did as well as more (16 MiB: 0.82-0.87
// with four, 0.93-1.08 with fifteen; 64 MiB: 0.73 and 0.78), the one writing thread's
// copy bounding the pass.
inline constexpr std::uint64_t FILE_THREADS_FROM_BYTES = 16 << 20;
inline constexpr std::uint64_t FILE_BYTES_PER_THREAD = 4 << 20;

constexpr unsigned file_pass_threads(std::uint64_t body_bytes, unsigned processors) {
    if (body_bytes < FILE_THREADS_FROM_BYTES) return 1;
    return unsigned(std::clamp<std::uint64_t>(body_bytes / FILE_BYTES_PER_THREAD, 1, std::max(processors, 1u)));
}

// files: chunks read from one file and written to another, in a process that may
// start its threads for this pass alone. memory: chunks of the caller's buffers, with
// the pool's threads most often started already.
enum class ChunkWork { files, memory };

struct ChunkPlan {
    std::uint64_t chunk_blocks = 0;
    std::uint64_t chunk_count = 0;
    unsigned threads = 1;  // the calling thread included
};

ChunkPlan plan_chunks(std::uint64_t body_blocks, ChunkWork work, const PassOptions& options);

// Whether memory work is one chunk on the calling thread by default (what plan_chunks
// gives it), so that a short call (a reader's few blocks) need not ask.
constexpr bool one_memory_chunk(std::uint64_t body_blocks, const PassOptions& options) {
    return options.threads == 0 && options.chunk_blocks == 0 && body_blocks <= MIN_CHUNK_BLOCKS;
}

}  // namespace zel
