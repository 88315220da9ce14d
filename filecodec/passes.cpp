/*
 * Works out from an input's size, and for decoding its header, how many bytes a pass reads,
 * transforms and writes, then hands that plan to run_chunks with the kernel's matching transform.
 * A plan is filled in only when its planner returns ok.
 */
#include "filecodec/passes.h"

#include "cipher/block_cipher.h"
#include "filecodec/chunk_pipeline.h"
#include "filecodec/format.h"

namespace zel {

PlanStatus plan_encode(const InputFile& in, PassPlan* plan) {
    if (in.size > MAX_PLAIN_SIZE) return PlanStatus::too_large;
    plan->in_file = in.handle;
    plan->body_offset = 0;
    plan->in_bytes = in.size;
    // Padding is never empty: 16 plain bytes make a body of 24, and an empty file makes one of 8.
    plan->body_bytes = body_length(in.size);
    plan->out_bytes = plan->body_bytes;
    plan->plain_size = in.size;
    plan->progress_divisor = in.size;
    return PlanStatus::ok;
}

PlanStatus plan_decode(const InputFile& in, PassPlan* plan) {
    // Checked before the read, so a file too short for a header is malformed rather than
    // read_failed.
    if (in.size < HEADER_BYTES + BLOCK_BYTES) return PlanStatus::malformed;
    std::uint8_t header[HEADER_BYTES];
    if (!read_at(in.handle, header, sizeof header, 0)) return PlanStatus::read_failed;
    const std::uint64_t plain_size = load32_le(header);
    // A 20-byte file has a 16-byte body, so only a plain_size of 8 to 15 passes.
    if (!is_well_formed(in.size, plain_size)) return PlanStatus::malformed;
    plan->in_file = in.handle;
    plan->body_offset = HEADER_BYTES;
    plan->in_bytes = in.size - HEADER_BYTES;
    plan->body_bytes = plan->in_bytes;
    // Smaller than body_bytes by the padding, which is deciphered but not written.
    plan->out_bytes = plain_size;
    plan->plain_size = plain_size;
    plan->progress_divisor = plan->body_bytes;
    return PlanStatus::ok;
}

PassStatus encode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options) {
    // plain_size is known from the input's size, so the header can go first and the
    // body can stream behind it.
    std::uint8_t header[HEADER_BYTES];
    // The cast loses nothing, since plan_encode refuses sizes above MAX_PLAIN_SIZE.
    store32_le(header, std::uint32_t(plan.plain_size));
    if (!write_all(out.handle, header, sizeof header)) return PassStatus::write_failed;
    return run_chunks(plan, out, first_block_key(key), options.kernel->encode, hooks, options);
}

PassStatus decode_file(const PassPlan& plan, const OutputFile& out, const KeySetting& key, const ProgressHooks& hooks,
                       const PassOptions& options) {
    return run_chunks(plan, out, first_block_key(key), options.kernel->decode, hooks, options);
}

}  // namespace zel
