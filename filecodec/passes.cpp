/*
 * Turns file sizes and headers into pass plans, and plans into chunk passes that run_chunk_pass
 * carries out. The planning functions fill a PassPlan with offsets and lengths; file_to_file
 * copies these into a ChunkPass, and each operation then adds its cipher, header prefix or compare
 * sink. encode_stream alone works without a plan, because its input's length may be unknown until
 * the end. For a stream decode, plan_decode_stream must run first on the same handle, since it
 * consumes the header and leaves the body next to be read.
 */
#include "filecodec/passes.h"

#include <cstring>

#include "cipher/block_cipher.h"
#include "filecodec/chunk_pass.h"
#include "filecodec/format.h"
#include "platform/tree.h"

namespace zel {

namespace {

// The plan's body from its input into out.
ChunkPass file_to_file(const PassPlan& plan, const OutputFile* out, ChunkCipher cipher) {
    ChunkPass pass;
    pass.source.file = plan.in_file;
    pass.source.offset = plan.body_offset;
    // When encoding, this can be less than the blocks hold: 13 plain bytes supply 13 of the 16
    // that go through the cipher.
    pass.source.supplied = plan.in_bytes;
    pass.sink.out = out;
    pass.sink.kept = plan.out_bytes;
    pass.cipher = cipher;
    pass.blocks = plan.body_bytes / BLOCK_BYTES;
    pass.progress_divisor = plan.progress_divisor;
    return pass;
}

}  // namespace

PlanStatus plan_encode(const InputFile& in, PassPlan* plan) {
    if (in.size > MAX_PLAIN_SIZE) return PlanStatus::too_large;
    plan->in_file = in.handle;
    plan->body_offset = 0;
    plan->in_bytes = in.size;
    // At least one byte of padding is added, so 13 bytes become 16, but 16 become 24 and an empty
    // file becomes 8.
    plan->body_bytes = body_length(in.size);
    plan->out_bytes = plan->body_bytes;
    plan->plain_size = in.size;
    // Encoding measures progress against the plain size, decoding against the body. An empty file
    // gives 0 here, which progress_percent handles.
    plan->progress_divisor = in.size;
    return PlanStatus::ok;
}

PlanStatus plan_decode(const InputFile& in, PassPlan* plan) {
    // Below 12 bytes there is no room for a header and one block. Checking before the read makes a
    // short file malformed rather than a failed read.
    if (in.size < HEADER_BYTES + BLOCK_BYTES) return PlanStatus::malformed;
    std::uint8_t header[HEADER_BYTES];
    if (!read_at(in.handle, header, sizeof header, 0)) return PlanStatus::read_failed;
    const std::uint64_t plain_size = header_plain_size(header);
    if (!is_well_formed(in.size, plain_size)) return PlanStatus::malformed;
    plan->in_file = in.handle;
    plan->body_offset = HEADER_BYTES;
    plan->in_bytes = in.size - HEADER_BYTES;
    plan->body_bytes = plan->in_bytes;
    // Fewer than body_bytes: the 1 to 8 padding bytes are decoded but not kept.
    plan->out_bytes = plain_size;
    plan->plain_size = plain_size;
    plan->progress_divisor = plan->body_bytes;
    return PlanStatus::ok;
}

// plain_size is known before the body, so the header goes first, with the body's
// first chunk, and the body streams behind it.
PassStatus encode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options) {
    std::uint8_t header[HEADER_BYTES];
    store_header(header, plan.plain_size);
    ChunkPass pass = file_to_file(plan, &out, {options.kernel->encode, first_block_key(key)});
    // The prefix refers to this local array, so the array has to live until run_chunk_pass
    // returns.
    pass.sink.prefix = header;
    pass.sink.prefix_bytes = sizeof header;
    return run_chunk_pass(pass, hooks, options);
}

PassStatus decode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options) {
    return run_chunk_pass(file_to_file(plan, &out, {options.kernel->decode, first_block_key(key)}), hooks, options);
}

PassStatus rekey_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const KeySetting& new_key,
                      const ProgressHooks& hooks, const PassOptions& options) {
    std::uint8_t header[HEADER_BYTES];
    store_header(header, plan.plain_size);
    // A copy, because plan_decode set out_bytes to plain_size, which would cut the padding off the
    // new encoding.
    PassPlan whole = plan;
    whole.out_bytes = plan.body_bytes;  // the padding stays, encoded again
    const ChunkCipher cipher{options.kernel->decode, first_block_key(key), options.kernel->encode,
                             first_block_key(new_key)};
    ChunkPass pass = file_to_file(whole, &out, cipher);
    pass.sink.prefix = header;
    pass.sink.prefix_bytes = sizeof header;
    return run_chunk_pass(pass, hooks, options);
}

PassStatus verify_file(const PassPlan& plan, FileHandle encoded, std::uint64_t encoded_size, const KeySetting& key,
                       const ProgressHooks& hooks, const PassOptions& options) {
    // With the sizes equal, comparing the header and body_bytes of body covers the whole encoded
    // file, so extra bytes at its end cannot go unnoticed.
    if (encoded_size != HEADER_BYTES + plan.body_bytes) return PassStatus::differs;
    std::uint8_t header[HEADER_BYTES], stored[HEADER_BYTES];
    store_header(header, plan.plain_size);
    if (!read_at(encoded, stored, sizeof stored, 0)) return PassStatus::read_failed;
    if (std::memcmp(header, stored, sizeof header) != 0) return PassStatus::differs;
    ChunkPass pass = file_to_file(plan, nullptr, {options.kernel->encode, first_block_key(key)});
    pass.sink.kind = SinkKind::compare;
    pass.sink.compared = encoded;
    pass.sink.compared_offset = HEADER_BYTES;
    pass.sink.kept = plan.body_bytes;
    return run_chunk_pass(pass, hooks, options);
}

PassStatus encode_stream(FileHandle in, std::uint64_t declared_size, const OutputFile& out, const KeySetting& key,
                         const PassOptions& options, std::uint64_t* plain_size) {
    const bool declared = declared_size != NO_DECLARED_SIZE;
    *plain_size = 0;
    // Without a declared size the header must be rewritten at offset 0 afterwards, which needs a
    // regular output. Both refusals come before anything is written.
    if ((declared && declared_size > MAX_PLAIN_SIZE) || (!declared && !out.regular)) return PassStatus::read_failed;
    std::uint8_t header[HEADER_BYTES];
    // The 0 only holds the header's place until the input has been counted.
    store_header(header, declared ? declared_size : 0);
    ChunkPass pass;
    pass.sink.prefix = header;
    pass.sink.prefix_bytes = sizeof header;
    pass.source.file = in;
    pass.source.stream = true;
    pass.source.end_ends_range = true;
    pass.source.supplied = declared ? declared_size : MAX_PLAIN_SIZE;
    pass.sink.out = &out;
    pass.sink.kept = MAX_BODY_BYTES;
    pass.cipher = {options.kernel->encode, first_block_key(key)};
    // An upper bound, not the expected length: end_ends_range lets the input's end finish the pass
    // sooner.
    pass.blocks = MAX_BODY_BYTES / BLOCK_BYTES;
    const PassStatus status = run_chunk_pass(pass, {}, options, plain_size);
    if (status != PassStatus::ok) return status;
    // The header has already gone out with the declared size, so an input that ended early leaves
    // an output that contradicts it and must count as failed.
    if (declared) return *plain_size == declared_size ? PassStatus::ok : PassStatus::read_failed;
    store_header(header, *plain_size);
    return write_at(out.handle, header, sizeof header, 0) ? PassStatus::ok : PassStatus::write_failed;
}

PlanStatus plan_decode_stream(FileHandle in, PassPlan* plan) {
    std::uint8_t header[HEADER_BYTES];
    std::size_t got = 0;
    bool failed = false;
    // A stream that ends within the header is malformed; only a read error is read_failed.
    if (!fill_from_stream(in, header, sizeof header, &got, &failed))
        return failed ? PlanStatus::read_failed : PlanStatus::malformed;
    const std::uint64_t plain_size = header_plain_size(header);
    // A stream's total size is unknown, so is_well_formed cannot be applied; the body's length is
    // derived from plain_size instead, and this bound keeps it within MAX_BODY_BYTES.
    if (plain_size > MAX_PLAIN_SIZE) return PlanStatus::malformed;
    plan->in_file = in;
    plan->body_offset = HEADER_BYTES;
    plan->body_bytes = body_length(plain_size);
    plan->in_bytes = plan->body_bytes;
    plan->out_bytes = plain_size;
    plan->plain_size = plain_size;
    plan->progress_divisor = plan->body_bytes;
    return PlanStatus::ok;
}

PassStatus decode_stream(const PassPlan& plan, const OutputFile& out, const KeySetting& key,
                         const PassOptions& options) {
    ChunkPass pass = file_to_file(plan, &out, {options.kernel->decode, first_block_key(key)});
    pass.source.stream = true;
    return run_chunk_pass(pass, {}, options);
}

}  // namespace zel
