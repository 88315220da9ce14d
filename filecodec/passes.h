#pragma once
// The two passes over a whole file. A pass is planned from its input alone, so that
// every refusal comes before the output exists; then it streams the input through
// the cipher into the output in chunks, in order.
#include <cstdint>

#include "cipher/block_cipher.h"
#include "platform/file_io.h"

namespace zel {

// The progress hooks: start before the first block, update after block i for every i
// that is a multiple of 512, finish once the output is written, on disk and kept
// under its name (called by whoever keeps it: the passes below never call it); all
// on the thread that runs the pass, whichever thread wrote the blocks.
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
    // Asked before each chunk is taken, from any of the pass's threads (with a lock of
    // the pass held, so it must only look at something, such as an atomic flag): true
    // ends the pass as `stopped`, its output neither complete nor synced. Null: never.
    bool (*stop)(const void* context) = nullptr;
    const void* stop_context = nullptr;
};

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

enum class PassStatus { ok, read_failed, write_failed, no_memory, stopped };

// The output is made durable before the pass reports success; a failed flush is a
// failed write.
PassStatus encode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});
PassStatus decode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});

}  // namespace zel
