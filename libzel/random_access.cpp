// Random access: block i of a body is encoded with the register after i steps, and a
// jump of any length is a table application per set bit, so any range of blocks (of
// a buffer, of an encoded file, of the encoding of a plain file) is transformed alone,
// without the blocks before it.
#include <string.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filecodec/buffer_pass.h"
#include "filecodec/chunk_pass.h"
#include "filecodec/format.h"
#include "libzel/failure.h"
#include "platform/secret.h"
#include "platform/shared_input.h"
#include "zel/zel.h"

using zel::BLOCK_BYTES;

// Set at open and never changed, so that any number of threads may read at once.
struct zel_reader {
    zel::FileHandle file;
    zel::BlockRun transform;
    zel::KeyRegister first_key;   // the register of block 0
    std::uint64_t size;           // of the view
    std::uint64_t body_start;     // where block 0 starts in the view (after the header, if shown)
    std::uint64_t source_offset;  // where block 0's bytes start in the file
    std::uint64_t supplied;       // body bytes the file supplies; the rest of the body is zeros
    std::uint8_t header[zel::HEADER_BYTES];
};

namespace {

// Blocks 0..MAX_BODY_BLOCKS-1 make the longest body.
constexpr std::uint64_t MAX_BODY_BLOCKS = zel::MAX_BODY_BYTES / BLOCK_BYTES;

// Short ranges, and the blocks cut by the ends of longer ones, go through a scratch on
// the stack, all their blocks in one read and one run.
constexpr std::uint64_t SCRATCH_BLOCKS = 2048;  // 16 KiB

bool overlap(const void* a, const void* b, std::size_t n) {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + n && y < x + n;
}

int transform_blocks_at(bool encoding, const zel::KeySetting& key, std::uint64_t first_block, const void* in,
                        std::size_t n_blocks, void* out) {
    if (first_block > MAX_BODY_BLOCKS || n_blocks > MAX_BODY_BLOCKS - first_block)
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT);
    if (n_blocks == 0) return ZEL_OK;
    // Blocks fit the caller's buffers, which exist: their bytes fit size_t.
    const auto bytes = std::size_t(n_blocks * BLOCK_BYTES);
    if (in == nullptr || out == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    if (in != out && overlap(in, out, bytes)) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT);
    zel::KeyRegister k = zel::first_block_key(key);
    zel::transform_blocks(encoding ? zel::DISPATCH_KERNEL.encode : zel::DISPATCH_KERNEL.decode, k, first_block,
                          static_cast<const std::uint8_t*>(in), n_blocks, static_cast<std::uint8_t*>(out));
    zel::wipe_secret(&k, sizeof k);
    return ZEL_OK;
}

int blocks_call(bool encoding, const std::uint8_t* key_bytes, std::uint64_t first_block, const void* in,
                std::size_t n_blocks, void* out) {
    if (key_bytes == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting key;
    if (!zel::take_key(key_bytes, &key)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    const int status = transform_blocks_at(encoding, key, first_block, in, n_blocks, out);
    zel::wipe_secret(key.data(), key.size());
    return status;
}

int failed_open(zel::InputOpen opened) {
    return opened == zel::InputOpen::cannot_open ? zel::fail_system(ZEL_CANNOT_OPEN, ZEL_ON_INPUT)
                                                 : zel::fail(ZEL_REFUSED, ZEL_CAUSE_NOT_REGULAR, ZEL_ON_INPUT);
}

int status_of(zel::PlanStatus planned) {
    switch (planned) {
        case zel::PlanStatus::ok: return ZEL_OK;
        case zel::PlanStatus::read_failed: return zel::fail_system(ZEL_PASS_FAILED, ZEL_ON_INPUT);
        case zel::PlanStatus::too_large: return zel::fail(ZEL_REFUSED, ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT);
        case zel::PlanStatus::malformed: break;
    }
    return zel::fail(ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT);
}

// The decoded view of an encoded file: its plain bytes, the header checked by the
// plan; or the encoded view of a plain file: the header, then the body with its
// padding.
int view_of(bool encoding, const zel::InputFile& in, zel_reader* r) {
    zel::PassPlan plan;
    const int status = status_of(encoding ? zel::plan_encode(in, &plan) : zel::plan_decode(in, &plan));
    if (status != ZEL_OK) return status;
    zel::store_header(r->header, plan.plain_size);
    r->transform = encoding ? zel::DISPATCH_KERNEL.encode : zel::DISPATCH_KERNEL.decode;
    r->body_start = encoding ? zel::HEADER_BYTES : 0;
    r->size = encoding ? zel::HEADER_BYTES + plan.body_bytes : plan.plain_size;
    r->source_offset = plan.body_offset;
    r->supplied = plan.in_bytes;
    return ZEL_OK;
}

int open_reader(bool encoding, zel::InputOpen opened, const zel::InputFile& in, const zel::KeySetting& key,
                zel_reader** reader) {
    if (opened != zel::InputOpen::ok) return failed_open(opened);
    auto* r = static_cast<zel_reader*>(std::calloc(1, sizeof(zel_reader)));
    const int status =
        r == nullptr ? zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_SYSTEM, ZEL_ON_NEITHER, ENOMEM) : view_of(encoding, in, r);
    if (status != ZEL_OK) {
        std::free(r);
        zel::close_quietly(in.handle);
        return status;
    }
    r->first_key = zel::first_block_key(key);
    r->file = in.handle;
    *reader = r;
    return ZEL_OK;
}

int open_path(bool encoding, const char* path, const std::uint8_t* key, zel_reader** reader) {
    if (path == nullptr || key == nullptr || reader == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    zel::InputFile in;
    const int status = open_reader(encoding, zel::open_input(path, &in), in, setting, reader);
    zel::wipe_secret(setting.data(), setting.size());
    return status;
}

int open_descriptor(bool encoding, int descriptor, const std::uint8_t* key, zel_reader** reader) {
    if (key == nullptr || reader == nullptr) return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return zel::fail(ZEL_KEY_SETTING, ZEL_CAUSE_KERNEL);
    zel::InputFile in;
    const int status = open_reader(encoding, zel::open_input_descriptor(descriptor, &in), in, setting, reader);
    zel::wipe_secret(setting.data(), setting.size());
    return status;
}

// Body blocks first.., count of them, read and transformed at `to` by the chunk pass,
// which shares a long run with the pool's helpers; false when a read failed. Past what
// the file supplies the body is its padding.
bool read_blocks(const zel_reader& r, std::uint64_t first, std::uint64_t count, std::uint8_t* to) {
    // Built once: a reader's short reads are a few hundred nanoseconds in all.
    static const zel::ProgressHooks NO_PROGRESS{};
    static const zel::PassOptions DEFAULT_OPTIONS{};
    zel::ChunkPass pass;
    const std::uint64_t start = first * BLOCK_BYTES;
    pass.source.file = r.file;
    pass.source.offset = r.source_offset + start;
    pass.source.supplied = r.supplied > start ? r.supplied - start : 0;
    pass.sink.kind = zel::SinkKind::memory;
    pass.sink.bytes = to;
    pass.sink.kept = count * BLOCK_BYTES;
    pass.cipher = {r.transform, r.first_key};
    pass.first_block = first;
    pass.blocks = count;
    return zel::run_chunk_pass(pass, NO_PROGRESS, DEFAULT_OPTIONS) == zel::PassStatus::ok;
}

// n bytes of the view from offset on, all within it: whole blocks straight into the
// caller's buffer, a short range and the blocks cut by a long one's ends through the
// scratch.
bool read_view(const zel_reader& r, std::uint8_t* out, std::uint64_t n, std::uint64_t offset) {
    if (offset < r.body_start) {
        const auto take = std::size_t(std::min(n, r.body_start - offset));
        std::memcpy(out, r.header + offset, take);
        out += take;
        n -= take;
        offset += take;
    }
    if (n == 0) return true;
    const std::uint64_t at = offset - r.body_start;
    std::uint64_t block = at / BLOCK_BYTES;
    const auto skip = std::size_t(at % BLOCK_BYTES);
    std::uint8_t scratch[SCRATCH_BLOCKS * BLOCK_BYTES];
    const std::uint64_t end_block = (at + n + BLOCK_BYTES - 1) / BLOCK_BYTES;
    if (end_block - block <= SCRATCH_BLOCKS) {
        if (!read_blocks(r, block, end_block - block, scratch)) return false;
        std::memcpy(out, scratch + skip, std::size_t(n));
        return true;
    }
    if (skip != 0) {
        const std::size_t take = BLOCK_BYTES - skip;
        if (!read_blocks(r, block++, 1, scratch)) return false;
        std::memcpy(out, scratch + skip, take);
        out += take;
        n -= take;
    }
    const std::uint64_t whole = n / BLOCK_BYTES;
    if (!read_blocks(r, block, whole, out)) return false;
    block += whole;
    out += whole * BLOCK_BYTES;
    n -= whole * BLOCK_BYTES;
    if (n == 0) return true;
    if (!read_blocks(r, block, 1, scratch)) return false;
    std::memcpy(out, scratch, std::size_t(n));
    return true;
}

}  // namespace

extern "C" {

int zel_encode_blocks(const uint8_t key[8], uint64_t first_block, const void* in, size_t n_blocks, void* out) {
    return blocks_call(true, key, first_block, in, n_blocks, out);
}

int zel_decode_blocks(const uint8_t key[8], uint64_t first_block, const void* in, size_t n_blocks, void* out) {
    return blocks_call(false, key, first_block, in, n_blocks, out);
}

int zel_reader_open(const char* path, const uint8_t key[8], zel_reader** reader) {
    return open_path(false, path, key, reader);
}

int zel_encoding_reader_open(const char* path, const uint8_t key[8], zel_reader** reader) {
    return open_path(true, path, key, reader);
}

int zel_reader_open_fd(int fd, const uint8_t key[8], zel_reader** reader) {
    return open_descriptor(false, fd, key, reader);
}

int zel_encoding_reader_open_fd(int fd, const uint8_t key[8], zel_reader** reader) {
    return open_descriptor(true, fd, key, reader);
}

uint64_t zel_reader_size(const zel_reader* reader) { return reader == nullptr ? 0 : reader->size; }

int zel_reader_pread(zel_reader* reader, void* out, size_t n, uint64_t offset, size_t* got) {
    if (reader == nullptr || got == nullptr || (out == nullptr && n > 0))
        return zel::fail(ZEL_REFUSED, ZEL_CAUSE_ARGUMENT);
    *got = 0;
    if (offset >= reader->size) return ZEL_OK;
    const auto length = std::size_t(std::min<std::uint64_t>(n, reader->size - offset));
    // A read that found no more bytes where the view has them: the file was cut short.
    if (!read_view(*reader, static_cast<std::uint8_t*>(out), length, offset))
        return zel::last_error_number() == 0 ? zel::fail(ZEL_PASS_FAILED, ZEL_CAUSE_CHANGED, ZEL_ON_INPUT)
                                             : zel::fail_system(ZEL_PASS_FAILED, ZEL_ON_INPUT);
    *got = length;
    return ZEL_OK;
}

void zel_reader_close(zel_reader* reader) {
    if (reader == nullptr) return;
    zel::close_quietly(reader->file);
    zel::wipe_secret(reader, sizeof *reader);
    std::free(reader);
}

}  // extern "C"
