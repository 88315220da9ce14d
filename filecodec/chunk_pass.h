#pragma once
// The one pass over a body's blocks that every path asks for its work: the file
// passes, a batch's files, the buffer calls, a reader's blocks at an offset, a stream
// of unknown length. The body is cut into chunks by the rule of chunk_plan.h; each
// chunk's first register is a jump from block 0's, so threads transform chunks
// independently; what goes to a file is written strictly in order. The callers supply
// only where the bytes come from and go, the cipher's runs, and their policies
// (PassOptions and ProgressHooks): the stop, the progress, the sync.
#include <cstddef>
#include <cstdint>

#include "filecodec/chunk_plan.h"
#include "filecodec/passes.h"

namespace zel {

// Where a range's bytes come from: a file read by offset, memory, or a stream read in
// order (on one thread). Past `supplied` the range is zeros: a plain file's padding.
struct ChunkSource {
    FileHandle file = NO_FILE;
    const std::uint8_t* bytes = nullptr;  // memory, when not null
    std::uint64_t offset = 0;             // of the range's first byte in the file
    std::uint64_t supplied = 0;           // a stream whose end ends the range: the most it may supply
    bool stream = false;
    // A stream's end ends the range, padded to whole blocks (an encoding of unknown
    // length); otherwise a stream must supply the whole range (input_short).
    bool end_ends_range = false;
};

enum class SinkKind { file, memory, compare };

// Where they go: written to a file in order, left in memory, or compared with a
// file's bytes. Past `kept` the range is dropped: a decoded file's padding.
struct ChunkSink {
    SinkKind kind = SinkKind::file;
    const OutputFile* out = nullptr;  // file
    std::uint8_t* bytes = nullptr;    // memory: the range's first byte
    FileHandle compared = NO_FILE;    // compare: read by offset
    std::uint64_t compared_offset = 0;
    std::uint64_t kept = 0;
    // file: bytes written before the range, in one write with its first chunk (an
    // encoding's header: a small file takes one write in all).
    const std::uint8_t* prefix = nullptr;
    std::size_t prefix_bytes = 0;
};

// The cipher: one run, or (rekeying) a second over the first one's result, each
// starting from its register of body block 0.
struct ChunkCipher {
    BlockRun run = nullptr;
    KeyRegister key = 0;
    BlockRun then = nullptr;
    KeyRegister then_key = 0;
};

struct ChunkPass {
    ChunkSource source;
    ChunkSink sink;
    ChunkCipher cipher;
    std::uint64_t first_block = 0;       // the range is body blocks first_block..
    std::uint64_t blocks = 0;            // this many of them; a stream: the most
    std::uint64_t progress_divisor = 0;  // what ProgressHooks::update divides by
};

// The largest chunk, and so the buffer a caller keeps for passes on one thread.
inline constexpr std::size_t MAX_CHUNK_BYTES = std::size_t(MAX_CHUNK_BLOCKS * BLOCK_BYTES);

// A chunk's buffer placed in its page as the passes want it, with a second for the
// bytes compared; from the platform's memory.
struct ChunkBuffer {
    void* allocation = nullptr;
    std::size_t bytes = 0;
    std::uint8_t* data = nullptr;
    std::uint8_t* compare = nullptr;  // comparing only
};

bool allocate_chunk_buffer(ChunkBuffer* buffer, std::size_t bytes, bool comparing);

// wipe: the buffer held plain bytes that must not outlive it (rekeying).
void free_chunk_buffer(ChunkBuffer* buffer, bool wipe);

// Fills buffer from the stream, up to capacity; false at its end (or on a failure,
// *failed set).
bool fill_from_stream(FileHandle from, std::uint8_t* buffer, std::size_t capacity, std::size_t* got, bool* failed);

// The pass. A stream's supplied bytes come back in *streamed. Memory sinks report no
// progress and never stop; a file sink is synced before `ok` unless the options leave
// that to the caller.
PassStatus run_chunk_pass(const ChunkPass& pass, const ProgressHooks& hooks, const PassOptions& options,
                          std::uint64_t* streamed = nullptr);

}  // namespace zel
