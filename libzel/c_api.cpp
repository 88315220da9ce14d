// The C entry points: argument checks and status mapping around the buffer and file
// passes. Nothing here prints or touches signals.
#include <string.h>

#include "filecodec/buffer_pass.h"
#include "filecodec/file_pass.h"
#include "filecodec/format.h"
#include "filecodec/passes.h"
#include "libzel/buffer_checks.h"
#include "platform/secret.h"
#include "zel/zel.h"

static_assert(ZEL_MAX_PLAIN_SIZE == zel::MAX_PLAIN_SIZE);
static_assert(int(zel::RunStatus::done) == ZEL_OK && int(zel::RunStatus::cannot_open) == ZEL_CANNOT_OPEN &&
              int(zel::RunStatus::refused) == ZEL_REFUSED && int(zel::RunStatus::pass_failed) == ZEL_PASS_FAILED);
static_assert(ZEL_HEADER_BYTES == zel::HEADER_BYTES && ZEL_KEY_BYTES == sizeof(zel::KeySetting));

namespace {

// The caller's callback sees a percentage, and only when it changes.
struct PercentProgress {
    zel_progress_fn report;
    void* context;
    unsigned last;
};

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
        if (percent != q->last) q->report(q->context, q->last = percent);
    };
    hooks.finish = [](void* c) {
        auto* q = static_cast<PercentProgress*>(c);
        q->report(q->context, 100);
    };
    return hooks;
}

int file_pass(bool encoding, const char* in_path, const char* out_path, const std::uint8_t* key_bytes,
              zel_progress_fn progress, void* context) {
    if (in_path == nullptr || out_path == nullptr || key_bytes == nullptr) return ZEL_REFUSED;
    zel::KeySetting key;
    if (!zel::take_key(key_bytes, &key)) return ZEL_KEY_SETTING;
    PercentProgress percent{progress, context, 0};
    const int status = int(zel::transform_file(encoding, in_path, out_path, key, percent_hooks(&percent), {}, nullptr,
                                               0, zel::NO_INTERRUPTS));
    zel::wipe_secret(key.data(), key.size());
    return status;
}

int encode_into(const zel::KeySetting& k, const void* plain, size_t plain_size, void* out, size_t out_capacity,
                size_t* out_size) {
    const std::uint64_t needed = zel_encoded_size(plain_size);
    if (needed == 0) return ZEL_REFUSED;
    *out_size = size_t(needed);
    if (out_capacity < needed) return ZEL_BUFFER_TOO_SMALL;
    if (out == nullptr || zel::buffers_overlap(plain, plain_size, out, size_t(needed))) return ZEL_REFUSED;
    zel::encode_buffer(k, static_cast<const std::uint8_t*>(plain), plain_size, static_cast<std::uint8_t*>(out));
    return ZEL_OK;
}

int decode_into(const zel::KeySetting& k, const void* encoded, size_t encoded_size, void* out, size_t out_capacity,
                size_t* out_size) {
    std::uint64_t plain_size = 0;
    if (zel_decoded_size(encoded, encoded_size, &plain_size) != ZEL_OK) return ZEL_REFUSED;
    *out_size = size_t(plain_size);
    if (out_capacity < plain_size) return ZEL_BUFFER_TOO_SMALL;
    if (plain_size == 0) return ZEL_OK;  // nothing to write, and out may be null
    if (out == nullptr || zel::buffers_overlap(encoded, encoded_size, out, size_t(plain_size))) return ZEL_REFUSED;
    zel::decode_buffer(k, static_cast<const std::uint8_t*>(encoded), plain_size, static_cast<std::uint8_t*>(out));
    return ZEL_OK;
}

}  // namespace

extern "C" {

uint64_t zel_encoded_size(uint64_t plain_size) {
    return plain_size > zel::MAX_PLAIN_SIZE ? 0 : zel::HEADER_BYTES + zel::body_length(plain_size);
}

int zel_decoded_size(const void* header4, uint64_t encoded_size, uint64_t* plain_size) {
    if (header4 == nullptr || plain_size == nullptr || encoded_size < zel::HEADER_BYTES) return ZEL_REFUSED;
    const std::uint64_t size = zel::load32_le(static_cast<const std::uint8_t*>(header4));
    if (!zel::is_well_formed(encoded_size, size)) return ZEL_REFUSED;
    *plain_size = size;
    return ZEL_OK;
}

int zel_encode_buffer(const uint8_t key[8], const void* plain, size_t plain_size, void* out, size_t out_capacity,
                      size_t* out_size) {
    if (key == nullptr || out_size == nullptr || (plain == nullptr && plain_size > 0)) return ZEL_REFUSED;
    zel::KeySetting k;
    if (!zel::take_key(key, &k)) return ZEL_KEY_SETTING;
    const int status = encode_into(k, plain, plain_size, out, out_capacity, out_size);
    zel::wipe_secret(k.data(), k.size());
    return status;
}

int zel_decode_buffer(const uint8_t key[8], const void* encoded, size_t encoded_size, void* out, size_t out_capacity,
                      size_t* out_size) {
    if (key == nullptr || out_size == nullptr) return ZEL_REFUSED;
    zel::KeySetting k;
    if (!zel::take_key(key, &k)) return ZEL_KEY_SETTING;
    const int status = decode_into(k, encoded, encoded_size, out, out_capacity, out_size);
    zel::wipe_secret(k.data(), k.size());
    return status;
}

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
