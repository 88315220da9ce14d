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

// The eighth of a worker's share, in whole 64 KiB steps within the bounds.
constexpr std::uint64_t balanced_chunk_blocks(std::uint64_t body_blocks, std::uint64_t workers) {
    const std::uint64_t share = body_blocks / (workers * CHUNKS_PER_WORKER);
    const std::uint64_t rounded = (share + MIN_CHUNK_BLOCKS - 1) / MIN_CHUNK_BLOCKS * MIN_CHUNK_BLOCKS;
    return std::clamp(rounded, MIN_CHUNK_BLOCKS, MAX_CHUNK_BLOCKS);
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

}  // namespace zel
