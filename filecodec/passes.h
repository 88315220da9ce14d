#pragma once
// The passes over a whole file. A pass is planned from its input alone (its header
// read once and its shape checked here), so that every refusal comes before the
// output exists; then the chunk pass (chunk_pass.h) streams the input through the
// cipher into the output, in order.
#include <cstdint>

#include "cipher/block_cipher.h"
#include "platform/file_io.h"

namespace zel {

// The progress hooks: start before the first block, update after block i for every i
// that is a multiple of 512, finish once the output is written, on disk and kept
// under its name (called by whoever keeps it: the passes below never call it); all
// on the thread that runs the pass, whichever thread wrote the blocks. moved, after
// each chunk is in its sink, gives the body bytes gone through so far.
struct ProgressHooks {
    void* context = nullptr;
    void (*start)(void* context) = nullptr;
    void (*update)(void* context, std::uint64_t block, std::uint64_t divisor) = nullptr;
    void (*finish)(void* context) = nullptr;
    void (*moved)(void* context, std::uint64_t body_bytes) = nullptr;
};

inline constexpr std::uint64_t PROGRESS_BLOCK_INTERVAL = 512;

// The figure shown for an update: floor(800 i / d) in 64 bits, the share of d in front
// of block i. An empty plain file (d = 0) shows 0.
constexpr unsigned progress_percent(std::uint64_t block, std::uint64_t divisor) {
    return divisor == 0 ? 0 : unsigned(800 * block / divisor);
}

struct ChunkBuffer;

// How a pass runs: its tuning (results never depend on it; tests vary it to prove
// that) and the caller's policies.
struct PassOptions {
    unsigned threads = 0;            // 0: as many as the process may use
    std::uint64_t chunk_blocks = 0;  // 0: the default chunk size
    const BlockKernel* kernel = &DISPATCH_KERNEL;
    // Asked before each chunk is taken, from any of the pass's threads (with a lock of
    // the pass held, so it must only look at something, such as an atomic flag): true
    // ends the pass as `stopped`, its output neither complete nor synced. Null: never.
    bool (*stop)(const void* context) = nullptr;
    const void* stop_context = nullptr;
    // A file output is handed to the disk as it goes and synced before the pass
    // succeeds; false leaves both to the caller (a batch syncs its outputs in groups).
    bool durable = true;
    // A buffer of MAX_CHUNK_BYTES (chunk_pass.h) that the caller keeps from pass to
    // pass, for a pass on one thread; null: the pass allocates its own.
    const ChunkBuffer* buffer = nullptr;
    // The bytes a decode drops (its padding) must come out zero, as they do under the
    // right key; otherwise the pass ends as wrong_key before the chunk that holds them
    // is written. For a stream, where nothing can be read ahead.
    bool check_padding = false;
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

enum class PassStatus { ok, read_failed, write_failed, no_memory, stopped, differs, wrong_key, input_short };

// The output is made durable before the pass reports success (unless the options
// leave that to the caller); a failed flush is a failed write.
PassStatus encode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});
PassStatus decode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options = {});

// An encoding under key (planned by plan_decode) encoded again under new_key: the same
// header, each chunk decoded and encoded again in the same buffer, so the plain bytes
// exist only there.
PassStatus rekey_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const KeySetting& new_key,
                      const ProgressHooks& hooks, const PassOptions& options = {});

// ok when encoded (a file of encoded_size bytes) is the encoding under key of the
// plain file planned by plan_encode, else differs; nothing is written.
PassStatus verify_file(const PassPlan& plan, FileHandle encoded, std::uint64_t encoded_size, const KeySetting& key,
                       const ProgressHooks& hooks, const PassOptions& options = {});

// An input read in order until it ends (standard input) encoded into out: the header
// first, with declared_size, then the body as the bytes come. A regular output then
// has its header written again at its place, with the size the input turned out to
// have; a stream output needs the size declared, and gets no more and no fewer.
// *plain_size: the bytes read.
inline constexpr std::uint64_t NO_DECLARED_SIZE = ~std::uint64_t(0);
PassStatus encode_stream(FileHandle in, std::uint64_t declared_size, const OutputFile& out, const KeySetting& key,
                         const PassOptions& options, std::uint64_t* plain_size);

// An encoding read in order from a stream: its header read and checked here; then
// decode_stream decodes the body into out as it comes. A stream that ends before the
// body does is input_short; what follows the body is the caller's.
PlanStatus plan_decode_stream(FileHandle in, PassPlan* plan);
PassStatus decode_stream(const PassPlan& plan, const OutputFile& out, const KeySetting& key,
                         const PassOptions& options);

}  // namespace zel
