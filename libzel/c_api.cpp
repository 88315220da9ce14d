// The C entry points: argument checks and status mapping around the buffer and file
// passes. Nothing here prints or touches signals.
#include <string.h>

#include "filecodec/buffer_pass.h"
#include "filecodec/file_pass.h"
#include "filecodec/format.h"
#include "filecodec/passes.h"
#include "libzel/buffer_checks.h"
#include "libzel/failure.h"
#include "platform/secret.h"
#include "zel/zel.h"

// Turns the library's C calls into calls of the C++ buffer and file passes and their outcomes into
// status numbers, with a recorded cause for each failure. A call checks its arguments, takes its
// own copy of the key, runs the pass through a helper and wipes that copy before returning. The
// buffer calls size their output with the same two size functions that callers can use, so both
// agree on how much room is needed. The assertions here tie the public constants to the internal
// ones and fail the build if they drift apart.
static_assert(ZEL_MAX_PLAIN_SIZE == zel::MAX_PLAIN_SIZE);
// file_pass casts a RunStatus straight to the int it returns, which is right only while these
// numbers match.
static_assert(int(zel::RunStatus::done) == ZEL_OK && int(zel::RunStatus::cannot_open) == ZEL_CANNOT_OPEN &&
              int(zel::RunStatus::refused) == ZEL_REFUSED && int(zel::RunStatus::pass_failed) == ZEL_PASS_FAILED);
static_assert(ZEL_HEADER_BYTES == zel::HEADER_BYTES && ZEL_KEY_BYTES == sizeof(zel::KeySetting));

namespace {

// The caller's callback sees a percentage, and only when it changes.
struct PercentProgress {
    // The report function may be null, in which case percent_hooks installs nothing that would
    // call it.
    zel_progress_fn report;
    void* context;
    unsigned last;
};

// The hooks keep the pointer p, so the PercentProgress must outlive the pass; file_pass keeps it
// on its own stack for that time. The lambdas capture nothing and reach their state through the
// context argument, which lets them serve as plain function pointers.
zel::ProgressHooks percent_hooks(PercentProgress* p) {
    zel::ProgressHooks hooks;
    if (p->report == nullptr) return hooks;
    hooks.context = p;
    hooks.start = [](void* c) {
        auto* q = static_cast<PercentProgress*>(c);
        q->last = 0;
        q->report(q->context, 0);
    };
    hooks.update = [](void* c, std::uint64_t block, std::uint64_t divisor) {
        auto* q = static_cast<PercentProgress*>(c);
        const unsigned percent = zel::progress_percent(block, divisor);
        // The new value is stored as it is passed on, so updates at 0, 0, 1, 1, 2 percent after
        // the start report only 1 and 2.
        if (percent != q->last) q->report(q->context, q->last = percent);
    };
    hooks.finish = [](void* c) {
        auto* q = static_cast<PercentProgress*>(c);
        q->report(q->context, 100);
    };
    return hooks;
}

// There is no default case, so a compiler can warn when a new RunCause is not mapped; the return
// after the switch covers a value outside the enum.
int cause_of(zel::RunCause cause) {
    switch (cause) {
        case zel::RunCause::none: return ZEL_CAUSE_NONE;
        case zel::RunCause::system: return ZEL_CAUSE_SYSTEM;
        case zel::RunCause::malformed: return ZEL_CAUSE_MALFORMED;
        case zel::RunCause::too_large: return ZEL_CAUSE_TOO_LARGE;
        case zel::RunCause::not_regular: return ZEL_CAUSE_NOT_REGULAR;
        case zel::RunCause::same_file: return ZEL_CAUSE_SAME_FILE;
        case zel::RunCause::changed: return ZEL_CAUSE_CHANGED;
        case zel::RunCause::name_taken: return ZEL_CAUSE_NAME_TAKEN;
    }
    return ZEL_CAUSE_NONE;
}

// Shared by both file calls, which differ only in the encoding flag. The failure details in why
// are read only when the pass did not succeed.
int file_pass(bool encoding, const char* in_path, const char* out_path, const std::uint8_t* key_bytes,
              zel_progress_fn progress, void* context) {
    if (in_path == nullptr || out_path == nullptr || key_bytes == nullptr)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting key;
    if (!zel::take_key(key_bytes, &key)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    PercentProgress percent{progress, context, 0};
    zel::RunFailure why;
    const int status = int(zel::transform_file(encoding, in_path, out_path, key, percent_hooks(&percent), {}, nullptr,
                                               0, zel::NO_INTERRUPTS, &why));
    zel::wipe_secret(key.data(), key.size());
    if (status == ZEL_OK) return status;
    return zel::fail(status, cause_of(why.cause), why.on_output ? ZEL_ON_OUTPUT : ZEL_ON_INPUT, why.error_number);
}

// The order of the checks is part of the contract. The needed size is stored before the capacity
// is tested, so a call with a null out and capacity 0 gets ZEL_BUFFER_TOO_SMALL and the size to
// allocate. A null out is refused as an argument only when the capacity claims to suffice.
int encode_into(const zel::KeySetting& k, const void* plain, size_t plain_size, void* out, size_t out_capacity,
                size_t* out_size) {
    const std::uint64_t needed = zel_encoded_size(plain_size);
    if (needed == 0) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT);
    *out_size = size_t(needed);
    if (out_capacity < needed) return zel::fail(ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT);
    if (out == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    // Tested against the bytes that will be written, not the whole capacity, so spare room that
    // reaches into the input is no reason to refuse.
    if (zel::buffers_overlap(plain, plain_size, out, size_t(needed)))
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT);
    zel::encode_buffer(k, static_cast<const std::uint8_t*>(plain), plain_size, static_cast<std::uint8_t*>(out));
    return ZEL_OK;
}

// A null encoded pointer is caught by zel_decoded_size, which also checks the header against the
// length before any size is reported. As in encode_into, the size is stored before the capacity
// test, so callers can ask for it first.
int decode_into(const zel::KeySetting& k, const void* encoded, size_t encoded_size, void* out, size_t out_capacity,
                size_t* out_size) {
    std::uint64_t plain_size = 0;
    if (zel_decoded_size(encoded, encoded_size, &plain_size) != ZEL_OK) return ZEL_REFUSED;  // its cause is set
    *out_size = size_t(plain_size);
    if (out_capacity < plain_size) return zel::fail(ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT);
    if (plain_size == 0) return ZEL_OK;  // nothing to write, and out may be null
    if (out == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (zel::buffers_overlap(encoded, encoded_size, out, size_t(plain_size)))
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT);
    zel::decode_buffer(k, static_cast<const std::uint8_t*>(encoded), plain_size, static_cast<std::uint8_t*>(out));
    return ZEL_OK;
}

}  // namespace

extern "C" {

// Returns 0 for a plain size over the limit. That cannot be mistaken for a real answer, since even
// an empty input needs the header.
uint64_t zel_encoded_size(uint64_t plain_size) {
    return plain_size > zel::MAX_PLAIN_SIZE ? 0 : zel::HEADER_BYTES + zel::body_length(plain_size);
}

// Needs only the header bytes and the total length, so a caller can size the output before having
// the whole encoding in memory. The length is tested before the header is read, and *plain_size is
// written only on success.
int zel_decoded_size(const void* header4, uint64_t encoded_size, uint64_t* plain_size) {
    if (header4 == nullptr || plain_size == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (encoded_size < zel::HEADER_BYTES) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
    const std::uint64_t size = zel::header_plain_size(static_cast<const std::uint8_t*>(header4));
    if (!zel::is_well_formed(encoded_size, size)) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
    *plain_size = size;
    return ZEL_OK;
}

// A null plain is accepted when plain_size is 0.
int zel_encode_buffer(const uint8_t key[8], const void* plain, size_t plain_size, void* out, size_t out_capacity,
                      size_t* out_size) {
    if (key == nullptr || out_size == nullptr || (plain == nullptr && plain_size > 0))
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting k;
    if (!zel::take_key(key, &k)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    // The checks that can still fail sit in the helper, so whichever way it returns, the key copy
    // is wiped in one place.
    const int status = encode_into(k, plain, plain_size, out, out_capacity, out_size);
    zel::wipe_secret(k.data(), k.size());
    return status;
}

int zel_decode_buffer(const uint8_t key[8], const void* encoded, size_t encoded_size, void* out, size_t out_capacity,
                      size_t* out_size) {
    if (key == nullptr || out_size == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting k;
    if (!zel::take_key(key, &k)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    const int status = decode_into(k, encoded, encoded_size, out, out_capacity, out_size);
    zel::wipe_secret(k.data(), k.size());
    return status;
}

// The progress callback may be null, and context is handed back to it unchanged.
int zel_encode_file(const char* in_path, const char* out_path, const uint8_t key[8], zel_progress_fn progress,
                    void* context) {
    return file_pass(true, in_path, out_path, key, progress, context);
}

int zel_decode_file(const char* in_path, const char* out_path, const uint8_t key[8], zel_progress_fn progress,
                    void* context) {
    return file_pass(false, in_path, out_path, key, progress, context);
}

const char* zel_version(void) { return ZEL_VERSION_STRING; }

}  // extern "C"
