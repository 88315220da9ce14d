#pragma once
// What a batch does to one file, from an open input to an open output: the chunk pass
// with the batch's policies. The file goes straight down once: planned by the engine
// (its header read once), on a large file's share of the threads, stopped only by the
// batch's cancel, counted in source bytes as it goes, and never synced here: the
// group commit makes the outputs durable together.
#include <atomic>
#include <cstdint>

#include "batch/engine.h"
#include "filecodec/chunk_pass.h"

namespace zel {

// What a worker keeps from one job to the next.
struct FileWork {
    const BatchSettings* settings = nullptr;
    ChunkBuffer buffer;  // MAX_CHUNK_BYTES, with the compared bytes when verifying
    bool (*stop)(const void* context) = nullptr;
    const void* stop_context = nullptr;
    unsigned threads = 1;        // for the file under way
    std::uint64_t covered = 0;   // its source bytes counted so far
    std::uint64_t supplied = 0;  // and how many of them the pass reads
};

// The worker's buffer; false when it cannot be had.
bool begin_file_work(FileWork* work, const BatchSettings& settings);

// Rekeying had the plain bytes in the buffer, and only there: it is wiped.
void end_file_work(FileWork* work);

// The planned input encoded, decoded or rekeyed into out (a staged output), or, when
// verifying, compared with the encoded file of encoded_size bytes.
PassStatus run_file_work(FileWork* work, const PassPlan& plan, FileHandle out, FileHandle encoded,
                         std::uint64_t encoded_size);

// Counts source bytes as gone through, into the job's count and the batch's.
void count_source_bytes(FileWork* work, std::uint64_t bytes);

}  // namespace zel
