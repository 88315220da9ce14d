#pragma once
// The two passes over a whole file. A pass is planned from its input alone, so that
// every refusal comes before the output exists; then it streams the input through
// the cipher into the output in chunks, in order.
#include <algorithm>
#include <cstdint>

#include "cipher/block_cipher.h"
#include "platform/file_io.h"

namespace zel {

// The progress hooks: start before the first block, update after block i for every i
// that is a multiple of 512, finish once the output is written, on disk and kept
// under its name (called by whoever keeps it: the passes below never call it).
struct ProgressHooks {
    void* context = nullptr;
    void (*start)(void* context) = nullptr;
    void (*update)(void* context, std::uint64_t block, std::uint64_t divisor) = nullptr;
    void (*finish)(void* context) = nullptr;
};

inline constexpr std::uint64_t PROGRESS_BLOCK_INTERVAL = 512;

// The figure shown for an update: floor(800 i / d) in 64 bits, the share of d in front
// of block i. An empty plain file (d = 0) shows 0.
constexpr unsigned progress_percent(std::uint64_t block, std::uint64_t divisor) {
    return divisor == 0 ? 0 : unsigned(800 * block / divisor);
}

// Internal tuning. Results never depend on it; tests vary it to prove that.
struct PassOptions {
    unsigned threads = 0;            // 0: as many as the process may use
    std::uint64_t chunk_blocks = 0;  // 0: the default chunk size
    const BlockKernel* kernel = &DISPATCH_KERNEL;
};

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

// The threads a pass may use: the caller's count, or else the usable processors, within
// 1..MAX_THREADS. Where the work is one piece whatever the count (`one_piece_anyway`),
// it is 1 without asking: learning the processors takes a dozen system calls, about a
// sixth of a whole run on a 64 KiB file and far more than the cipher spends on a small
// buffer.
std::uint64_t thread_limit(const PassOptions& options, bool one_piece_anyway);

struct PassPlan {
    FileHandle in_file = NO_FILE;
    std::uint64_t body_offset = 0;  // where the body starts in the input
    std::uint64_t in_bytes = 0;     // body bytes the input supplies; the rest are padding
    std::uint64_t body_bytes = 0;   // bytes that go through the cipher
    std::uint64_t out_bytes = 0;    // body bytes written out
    std::uint64_t plain_size = 0;
    std::uint64_t progress_divisor = 0;
};

enum class PlanStatus { ok, malformed, too_large, read_failed };

PlanStatus plan_encode(const InputFile& in, PassPlan* plan);

// Reads and checks the header.
PlanStatus plan_decode(const InputFile& in, PassPlan* plan);

enum class PassStatus { ok, read_failed, write_failed, no_memory };

// The output is made durable before the pass reports success; a failed flush is a
// failed write.
PassStatus encode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});
PassStatus decode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});

}  // namespace zel
