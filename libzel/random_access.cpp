// Random access: block i of a body is encoded with the register after i steps, and a
// jump of any length is a table application per set bit, so any range of blocks (of
// a buffer, of an encoded file, of the encoding of a plain file) is transformed alone,
// without the blocks before it.
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <mutex>

#include "filecodec/buffer_pass.h"
#include "filecodec/chunk_plan.h"
#include "filecodec/format.h"
#include "filecodec/worker_pool.h"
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

// Long ranges go straight through the caller's buffer in pieces of up to this many
// blocks on one thread: one read each, staying in the core's cache between the read
// and the cipher.
constexpr std::uint64_t PIECE_BLOCKS = 16384;  // 128 KiB
// The pieces are whole runs of the bitsliced kernel's width, which leaves any rest to
// the table kernel, ten times slower: a rest goes to the scratch with the range's end.
constexpr std::uint64_t KERNEL_RUN_BLOCKS = 256;
// Shorter ranges, and the ends of longer ones, go through a scratch on the stack, all
// their blocks in one run however the range's ends cut them.
constexpr std::uint64_t SCRATCH_BLOCKS = 2048;  // 16 KiB

bool overlap(const void* a, const void* b, std::size_t n) {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + n && y < x + n;
}

int transform_blocks_at(bool encoding, const zel::KeySetting& key, std::uint64_t first_block, const void* in,
                        std::size_t n_blocks, void* out) {
    if (first_block > MAX_BODY_BLOCKS || n_blocks > MAX_BODY_BLOCKS - first_block) return ZEL_REFUSED;
    if (n_blocks == 0) return ZEL_OK;
    // Blocks fit the caller's buffers, which exist: their bytes fit size_t.
    const auto bytes = std::size_t(n_blocks * BLOCK_BYTES);
    if (in == nullptr || out == nullptr || (in != out && overlap(in, out, bytes))) return ZEL_REFUSED;
    zel::KeyRegister k = zel::advance_key_by(zel::first_block_key(key), first_block);
    zel::transform_blocks(encoding ? zel::DISPATCH_KERNEL.encode : zel::DISPATCH_KERNEL.decode, k,
                          static_cast<const std::uint8_t*>(in), n_blocks, static_cast<std::uint8_t*>(out));
    zel::wipe_secret(&k, sizeof k);
    return ZEL_OK;
}

int blocks_call(bool encoding, const std::uint8_t* key_bytes, std::uint64_t first_block, const void* in,
                std::size_t n_blocks, void* out) {
    if (key_bytes == nullptr) return ZEL_REFUSED;
    zel::KeySetting key;
    if (!zel::take_key(key_bytes, &key)) return ZEL_KEY_SETTING;
    const int status = transform_blocks_at(encoding, key, first_block, in, n_blocks, out);
    zel::wipe_secret(key.data(), key.size());
    return status;
}

int status_of(zel::InputOpen opened) { return opened == zel::InputOpen::cannot_open ? ZEL_CANNOT_OPEN : ZEL_REFUSED; }

// The decoded view of an encoded file: its plain bytes, the header checked here.
int decoded_view(const zel::InputFile& in, zel_reader* r) {
    if (in.size < zel::HEADER_BYTES + BLOCK_BYTES) return ZEL_REFUSED;
    if (!zel::read_at(in.handle, r->header, sizeof r->header, 0)) return ZEL_PASS_FAILED;
    const std::uint64_t plain_size = zel::load32_le(r->header);
    if (!zel::is_well_formed(in.size, plain_size)) return ZEL_REFUSED;
    r->transform = zel::DISPATCH_KERNEL.decode;
    r->size = plain_size;
    r->body_start = 0;
    r->source_offset = zel::HEADER_BYTES;
    r->supplied = in.size - zel::HEADER_BYTES;
    return ZEL_OK;
}

// The encoded view of a plain file: the header, then the body with its padding.
int encoding_view(const zel::InputFile& in, zel_reader* r) {
    if (in.size > zel::MAX_PLAIN_SIZE) return ZEL_REFUSED;
    zel::store32_le(r->header, std::uint32_t(in.size));
    r->transform = zel::DISPATCH_KERNEL.encode;
    r->size = zel::HEADER_BYTES + zel::body_length(in.size);
    r->body_start = zel::HEADER_BYTES;
    r->source_offset = 0;
    r->supplied = in.size;
    return ZEL_OK;
}

int open_reader(bool encoding, zel::InputOpen opened, const zel::InputFile& in, const zel::KeySetting& key,
                zel_reader** reader) {
    if (opened != zel::InputOpen::ok) return status_of(opened);
    auto* r = static_cast<zel_reader*>(std::calloc(1, sizeof(zel_reader)));
    int status = r == nullptr ? ZEL_PASS_FAILED : encoding ? encoding_view(in, r) : decoded_view(in, r);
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
    if (path == nullptr || key == nullptr || reader == nullptr) return ZEL_REFUSED;
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return ZEL_KEY_SETTING;
    zel::InputFile in;
    const int status = open_reader(encoding, zel::open_input(path, &in), in, setting, reader);
    zel::wipe_secret(setting.data(), setting.size());
    return status;
}

int open_descriptor(bool encoding, int descriptor, const std::uint8_t* key, zel_reader** reader) {
    if (key == nullptr || reader == nullptr) return ZEL_REFUSED;
    zel::KeySetting setting;
    if (!zel::take_key(key, &setting)) return ZEL_KEY_SETTING;
    zel::InputFile in;
    const int status = open_reader(encoding, zel::open_input_descriptor(descriptor, &in), in, setting, reader);
    zel::wipe_secret(setting.data(), setting.size());
    return status;
}

// A long run of whole blocks read straight into the caller's buffer, shared with the
// pool's helpers in chunks as the buffer calls share theirs: each chunk is read and
// transformed by whoever claims it, its key a jump from block 0.
struct DirectRun {
    const zel_reader* r;
    std::uint8_t* out;
    std::uint64_t first_block;
    std::uint64_t count;
    std::uint64_t chunk_blocks;
    std::uint64_t chunk_count;
    std::mutex lock;  // guards the two below
    std::uint64_t next_chunk = 0;
    bool failed = false;
};

void read_chunks(void* context) {
    DirectRun& run = *static_cast<DirectRun*>(context);
    for (;;) {
        std::uint64_t chunk = 0;
        {
            const std::lock_guard<std::mutex> guard(run.lock);
            if (run.next_chunk >= run.chunk_count || run.failed) return;
            chunk = run.next_chunk++;
        }
        const std::uint64_t first = chunk * run.chunk_blocks;
        const std::uint64_t count = std::min(run.chunk_blocks, run.count - first);
        const auto offset = std::size_t(first * BLOCK_BYTES), bytes = std::size_t(count * BLOCK_BYTES);
        const std::uint64_t block = run.first_block + first;
        zel::KeyRegister key = zel::advance_key_by(run.r->first_key, block);
        if (!zel::read_at(run.r->file, run.out + offset, bytes, run.r->source_offset + block * BLOCK_BYTES)) {
            const std::lock_guard<std::mutex> guard(run.lock);
            run.failed = true;
            return;
        }
        run.r->transform(run.out + offset, std::size_t(count), &key);
    }
}

// Blocks first_block.. of the body, count of them (whole runs of the kernel), read and
// transformed at out; false when a read failed. One thread unless the run is long
// enough for the chunk planner to give it more.
bool read_direct(const zel_reader& r, std::uint8_t* out, std::uint64_t first_block, std::uint64_t count) {
    const zel::ChunkPlan plan = zel::plan_chunks(count, zel::ChunkWork::memory, {});
    DirectRun run;
    run.r = &r;
    run.out = out;
    run.first_block = first_block;
    run.count = count;
    run.chunk_blocks = plan.threads == 1 ? PIECE_BLOCKS : plan.chunk_blocks;
    run.chunk_count = (count + run.chunk_blocks - 1) / run.chunk_blocks;
    if (plan.threads == 1) {
        read_chunks(&run);
        return !run.failed;
    }
    zel::SharedWork shared;
    shared.run = read_chunks;
    shared.context = &run;
    zel::share_work(&shared, plan.threads - 1);
    read_chunks(&run);
    zel::end_shared_work(&shared);
    return !run.failed;
}

// n bytes of the view from offset on, all within it.
bool read_view(const zel_reader& r, std::uint8_t* out, std::uint64_t n, std::uint64_t offset) {
    if (offset < r.body_start) {
        const auto take = std::size_t(std::min(n, r.body_start - offset));
        std::memcpy(out, r.header + offset, take);
        out += take;
        n -= take;
        offset += take;
    }
    // The register of block `key_block`, kept while the pieces follow one another.
    constexpr std::uint64_t NO_BLOCK = ~std::uint64_t(0);
    std::uint64_t key_block = 0;
    zel::KeyRegister key = r.first_key;
    const std::uint64_t whole_supplied = r.supplied / BLOCK_BYTES;
    while (n > 0) {
        const std::uint64_t at = offset - r.body_start;
        const std::uint64_t block = at / BLOCK_BYTES;
        const auto skip = std::size_t(at % BLOCK_BYTES);
        const std::uint64_t whole =
            skip == 0 && block < whole_supplied ? std::min(n / BLOCK_BYTES, whole_supplied - block) : 0;
        std::uint64_t count = 0;
        if (whole >= SCRATCH_BLOCKS) {
            // Whole blocks the file supplies whole, read into the caller's buffer and
            // transformed there, in whole runs of the widest kernel.
            count = whole / KERNEL_RUN_BLOCKS * KERNEL_RUN_BLOCKS;
            const auto bytes = std::size_t(count * BLOCK_BYTES);
            if (!read_direct(r, out, block, count)) return false;
            out += bytes;
            n -= bytes;
            offset += bytes;
        } else {
            // A short range, the blocks cut by its ends, or padding: every block it
            // touches, up to a scratch's worth, through the scratch in one run.
            if (block != key_block) key = zel::advance_key_by(r.first_key, block);
            std::uint8_t scratch[SCRATCH_BLOCKS * BLOCK_BYTES];
            const std::uint64_t end_block = (at + n + BLOCK_BYTES - 1) / BLOCK_BYTES;
            count = std::min(end_block - block, SCRATCH_BLOCKS);
            const std::uint64_t start = block * BLOCK_BYTES, length = count * BLOCK_BYTES;
            const auto supplied = std::size_t(r.supplied > start ? std::min(length, r.supplied - start) : 0);
            if (supplied > 0 && !zel::read_at(r.file, scratch, supplied, r.source_offset + start)) return false;
            std::memset(scratch + supplied, 0, std::size_t(length) - supplied);
            r.transform(scratch, std::size_t(count), &key);
            const auto take = std::size_t(std::min<std::uint64_t>(length - skip, n));
            std::memcpy(out, scratch + skip, take);
            out += take;
            n -= take;
            offset += take;
        }
        // The direct path takes its keys by jumps and leaves `key` behind.
        key_block = whole >= SCRATCH_BLOCKS ? NO_BLOCK : block + count;
    }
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
    if (reader == nullptr || got == nullptr || (out == nullptr && n > 0)) return ZEL_REFUSED;
    *got = 0;
    if (offset >= reader->size) return ZEL_OK;
    const auto length = std::size_t(std::min<std::uint64_t>(n, reader->size - offset));
    if (!read_view(*reader, static_cast<std::uint8_t*>(out), length, offset)) return ZEL_PASS_FAILED;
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
