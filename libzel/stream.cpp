// Streams: the encoding fed in pieces. The register runs on from one piece into the
// next, and a block split between two pieces waits in the stream until it is whole.
// Every call works out what it will write before it changes anything, so a call that
// is refused or finds too little room leaves the stream as it was.
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filecodec/buffer_pass.h"
#include "filecodec/format.h"
#include "libzel/buffer_checks.h"
#include "libzel/failure.h"
#include "platform/secret.h"
#include "zel/zel.h"

struct zel_stream {
    bool encoding;
    bool finished;
    zel::KeyRegister key;      // the register of the next block
    std::uint64_t plain_size;  // decoder: known once the header is whole
    std::uint8_t header[4];
    unsigned header_bytes;  // encoder: 4 once written; decoder: taken so far
    std::uint64_t taken;    // plain bytes (encoder) or body bytes (decoder)
    std::uint64_t blocks_done;
    std::uint8_t partial[8];  // the start of a block still incomplete
    std::size_t partial_bytes;
};

namespace {

using zel::BLOCK_BYTES;

// Decoding: the plain bytes that blocks first..first+count-1 hold.
std::uint64_t kept_bytes(std::uint64_t plain_size, std::uint64_t first, std::uint64_t count) {
    return std::min(plain_size, (first + count) * BLOCK_BYTES) - std::min(plain_size, first * BLOCK_BYTES);
}

// Takes n body (or plain) bytes after the partial block: completes it, then whole
// blocks, and keeps the rest for later. Writes to out what the blocks yield.
void take_blocks(zel_stream* s, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    const zel::BlockRun run = s->encoding ? zel::DISPATCH_KERNEL.encode : zel::DISPATCH_KERNEL.decode;
    auto yield = [s](std::uint64_t count) {
        return s->encoding ? count * BLOCK_BYTES : kept_bytes(s->plain_size, s->blocks_done, count);
    };
    if (s->partial_bytes > 0 && s->partial_bytes + n >= BLOCK_BYTES) {
        const std::size_t fill = BLOCK_BYTES - s->partial_bytes;
        std::memcpy(s->partial + s->partial_bytes, in, fill);
        const std::uint64_t keep = yield(1);
        zel::transform_kept(run, &s->key, s->partial, 1, out, keep);
        out += keep;
        ++s->blocks_done;
        s->partial_bytes = 0;
        in += fill;
        n -= fill;
    }
    const std::uint64_t whole = s->partial_bytes == 0 ? n / BLOCK_BYTES : 0;
    const std::uint64_t keep = yield(whole);
    zel::transform_kept(run, &s->key, in, whole, out, keep);
    s->blocks_done += whole;
    in += whole * BLOCK_BYTES;
    n -= std::size_t(whole * BLOCK_BYTES);
    if (n > 0) std::memcpy(s->partial + s->partial_bytes, in, n);
    s->partial_bytes += n;
}

int new_stream(bool encoding, const std::uint8_t* key, std::uint64_t plain_size, zel_stream** stream) {
    if (key == nullptr || stream == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    auto* s = static_cast<zel_stream*>(std::calloc(1, sizeof(zel_stream)));
    if (s == nullptr) {
        zel::wipe_secret(setting.data(), setting.size());
        return zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_NEITHER, ENOMEM);
    }
    s->encoding = encoding;
    s->key = zel::first_block_key(setting);
    s->plain_size = plain_size;
    zel::wipe_secret(setting.data(), setting.size());
    *stream = s;
    return ZEL_OK;
}

int encoder_update(zel_stream* s, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t capacity,
                   std::size_t* out_size) {
    if (n > s->plain_size - s->taken) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_COUNT, ZEL_ON_INPUT);
    const std::size_t header = s->header_bytes == 0 ? 4 : 0;
    const std::size_t needed = header + (s->partial_bytes + n) / BLOCK_BYTES * BLOCK_BYTES;
    *out_size = needed;
    if (capacity < needed) return zel::fail(ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT);
    if (out == nullptr && needed > 0) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (zel::buffers_overlap(in, n, out, needed)) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT);
    if (header > 0) {
        zel::store32_le(out, std::uint32_t(s->plain_size));
        s->header_bytes = 4;
    }
    take_blocks(s, in, n, out + header);
    s->taken += n;
    return ZEL_OK;
}

int decoder_update(zel_stream* s, const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::size_t capacity,
                   std::size_t* out_size) {
    const std::size_t header = std::min<std::size_t>(4 - s->header_bytes, n);
    std::uint8_t whole_header[4];
    std::memcpy(whole_header, s->header, s->header_bytes);
    if (header > 0) std::memcpy(whole_header + s->header_bytes, in, header);
    const std::size_t body = n - header;
    std::size_t needed = 0;
    std::uint64_t plain_size = s->plain_size;
    if (s->header_bytes + header == 4) {
        plain_size = zel::header_plain_size(whole_header);
        // The buffer and file calls' rule: a header is good when the one length it
        // allows is well formed.
        if (!zel::is_well_formed(zel::HEADER_BYTES + zel::body_length(plain_size), plain_size))
            return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
        if (body > zel::body_length(plain_size) - s->taken)
            return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
        needed = std::size_t(kept_bytes(plain_size, s->blocks_done, (s->partial_bytes + body) / BLOCK_BYTES));
    }
    *out_size = needed;
    if (capacity < needed) return zel::fail(ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT);
    if (out == nullptr && needed > 0) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (zel::buffers_overlap(in, n, out, needed)) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT);
    std::memcpy(s->header, whole_header, 4);
    s->header_bytes += unsigned(header);
    s->plain_size = plain_size;
    take_blocks(s, in + header, body, out);
    s->taken += body;
    return ZEL_OK;
}

}  // namespace

extern "C" {

int zel_encoder_new(const uint8_t key[8], uint64_t plain_size, zel_stream** stream) {
    if (plain_size > zel::MAX_PLAIN_SIZE) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT);
    return new_stream(true, key, plain_size, stream);
}

int zel_decoder_new(const uint8_t key[8], zel_stream** stream) { return new_stream(false, key, 0, stream); }

int zel_stream_update(zel_stream* stream, const void* in, size_t in_size, void* out, size_t out_capacity,
                      size_t* out_size) {
    if (stream == nullptr || out_size == nullptr || stream->finished || (in == nullptr && in_size > 0))
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    const auto* from = static_cast<const std::uint8_t*>(in);
    auto* to = static_cast<std::uint8_t*>(out);
    return stream->encoding ? encoder_update(stream, from, in_size, to, out_capacity, out_size)
                            : decoder_update(stream, from, in_size, to, out_capacity, out_size);
}

int zel_stream_finish(zel_stream* stream, void* out, size_t out_capacity, size_t* out_size) {
    if (stream == nullptr || out_size == nullptr || stream->finished) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel_stream* s = stream;
    if (!s->encoding) {
        if (s->header_bytes < 4 || s->taken != zel::body_length(s->plain_size))
            return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
        *out_size = 0;
        s->finished = true;
        return ZEL_OK;
    }
    if (s->taken != s->plain_size) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_COUNT, ZEL_ON_INPUT);
    const std::size_t header = s->header_bytes == 0 ? 4 : 0;
    *out_size = header + BLOCK_BYTES;
    if (out_capacity < *out_size) return zel::fail(ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT);
    if (out == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    auto* to = static_cast<std::uint8_t*>(out);
    if (header > 0) zel::store32_le(to, std::uint32_t(s->plain_size));
    // The padding: 1 to 8 zero bytes, a whole block of them when the last is complete.
    std::memset(s->partial + s->partial_bytes, 0, BLOCK_BYTES - s->partial_bytes);
    zel::transform_kept(zel::DISPATCH_KERNEL.encode, &s->key, s->partial, 1, to + header, BLOCK_BYTES);
    s->finished = true;
    return ZEL_OK;
}

void zel_stream_free(zel_stream* stream) {
    if (stream == nullptr) return;
    zel::wipe_secret(stream, sizeof *stream);
    std::free(stream);
}

}  // extern "C"
