#include "batch/file_work.h"

#include <algorithm>

namespace zel {

namespace {

void moved(void* context, std::uint64_t body_bytes) {
    auto* work = static_cast<FileWork*>(context);
    const std::uint64_t through = std::min(body_bytes, work->supplied);
    if (through > work->covered) count_source_bytes(work, through - work->covered);
}

}  // namespace

bool begin_file_work(FileWork* work, const BatchSettings& settings) {
    work->settings = &settings;
    return allocate_chunk_buffer(&work->buffer, MAX_CHUNK_BYTES, settings.mode == BatchMode::verify);
}

void end_file_work(FileWork* work) { free_chunk_buffer(&work->buffer, work->settings->mode == BatchMode::rekey); }

void count_source_bytes(FileWork* work, std::uint64_t bytes) {
    work->covered += bytes;
    if (work->settings->bytes_seen != nullptr) work->settings->bytes_seen->fetch_add(bytes, std::memory_order_relaxed);
}

PassStatus run_file_work(FileWork* work, const PassPlan& plan, FileHandle out, FileHandle encoded,
                         std::uint64_t encoded_size) {
    const BatchSettings& s = *work->settings;
    PassOptions options;
    options.threads = work->threads;
    options.stop = work->stop;
    options.stop_context = work->stop_context;
    options.durable = false;
    options.buffer = &work->buffer;
    // The decoded padding must be zero, unless the batch decodes regardless.
    options.check_padding = s.mode == BatchMode::decode && s.check_key;
    ProgressHooks hooks;
    hooks.context = work;
    hooks.moved = moved;
    work->supplied = plan.in_bytes;
    OutputFile output;
    output.handle = out;
    output.regular = true;
    switch (s.mode) {
        case BatchMode::encode: return encode_file(plan, output, s.key, hooks, options);
        case BatchMode::decode: return decode_file(plan, output, s.key, hooks, options);
        case BatchMode::rekey: return rekey_file(plan, output, s.key, s.new_key, hooks, options);
        case BatchMode::verify: break;
    }
    return verify_file(plan, encoded, encoded_size, s.key, hooks, options);
}

}  // namespace zel
