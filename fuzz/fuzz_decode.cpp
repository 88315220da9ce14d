// Arbitrary bytes as an encoded file: either refused as not well formed, or decoded
// to exactly plain_size bytes that encode back to the same file (but for the padding
// block, whose bytes decoding drops). The library's buffer decode and its stream
// decoder, fed in pieces, refuse the same inputs and give the same bytes. Never a
// crash or a sanitizer report.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cipher/block_cipher.h"
#include "cli/progress.h"
#include "filecodec/passes.h"
#include "zel/zel.h"

namespace {

int memory_file(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("zel-fuzz", MFD_CLOEXEC);
    if (fd < 0 || !zel::write_all(fd, data, size)) abort();
    return fd;
}

std::vector<std::uint8_t> contents(int fd) {
    struct stat st {};
    fstat(fd, &st);
    std::vector<std::uint8_t> out(std::size_t(st.st_size));
    if (!out.empty() && !zel::read_at(fd, out.data(), out.size(), 0)) abort();
    return out;
}

// The rule, stated again independently of the code under test.
bool well_formed(const std::uint8_t* data, std::size_t size) {
    if (size < 12 || (size - 4) % 8 != 0) return false;
    const std::uint64_t plain = zel::load32_le(data), body = size - 4;
    // A body of 2^32 bytes or more fits no plain file that can be encoded.
    if (body >= (std::uint64_t(1) << 32)) return false;
    return plain >= body - 8 && plain <= body - 1;
}

const zel::KeySetting KEY = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

void check_percent(void*, std::uint64_t block, std::uint64_t divisor) {
    if (zel::progress_percent(block, divisor) > 100) abort();
}

// The stream decoder fed in pieces of 1 to 7 blocks and a few bytes; false if it refused.
bool stream_decode(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>* plain) {
    zel_stream* stream = nullptr;
    if (zel_decoder_new(KEY.data(), &stream) != ZEL_OK) abort();
    const std::size_t piece = 8 * (1 + size % 7) + size % 5;
    std::vector<std::uint8_t> room(piece + 7);
    bool ok = true;
    for (std::size_t at = 0; ok && at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        std::size_t got = 0;
        const int status = zel_stream_update(stream, data + at, n, room.data(), room.size(), &got);
        if (status != ZEL_OK && status != ZEL_REFUSED) abort();
        ok = status == ZEL_OK;
        if (ok) plain->insert(plain->end(), room.begin(), room.begin() + std::ptrdiff_t(got));
    }
    std::size_t got = 0;
    ok = ok && zel_stream_finish(stream, nullptr, 0, &got) == ZEL_OK && got == 0;
    zel_stream_free(stream);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zel::InputFile in;
    in.handle = memory_file(data, size);
    in.size = size;
    zel::PassPlan plan;
    const zel::PlanStatus planned = zel::plan_decode(in, &plan);
    // Exactly as much room as the header asks for, so a write past it is found.
    const std::uint64_t claimed = size >= 4 ? zel::load32_le(data) : 0;
    std::vector<std::uint8_t> buffer_plain(claimed <= size ? claimed : 0);
    std::size_t buffer_size = 0;
    const int buffer_status = claimed <= size ? zel_decode_buffer(KEY.data(), data, size, buffer_plain.data(),
                                                                  buffer_plain.size(), &buffer_size)
                                              : zel_decode_buffer(KEY.data(), data, size, nullptr, 0, &buffer_size);
    std::vector<std::uint8_t> stream_plain;
    const bool streamed = stream_decode(data, size, &stream_plain);
    if (planned != zel::PlanStatus::ok) {
        if (buffer_status != ZEL_REFUSED || streamed) abort();
        if (planned != zel::PlanStatus::malformed || well_formed(data, size)) abort();
        close(int(in.handle));
        return 0;
    }
    if (!well_formed(data, size)) abort();

    zel::OutputFile out;
    out.handle = memfd_create("zel-fuzz-out", MFD_CLOEXEC);
    out.regular = true;
    zel::ProgressHooks hooks;
    hooks.update = check_percent;
    zel::PassOptions options;
    options.threads = 1 + unsigned(size % 3);
    options.chunk_blocks = 1 + size % 5;
    if (zel::decode_file(plan, out, KEY, hooks, options) != zel::PassStatus::ok) abort();
    const std::vector<std::uint8_t> plain = contents(int(out.handle));
    if (plain.size() != zel::load32_le(data)) abort();
    if (buffer_status != ZEL_OK || buffer_size != plain.size() || buffer_plain != plain) abort();
    if (!streamed || stream_plain != plain) abort();

    // Encoding the result again reproduces the header and every block but the last.
    zel::InputFile again;
    again.handle = out.handle;
    again.size = plain.size();
    zel::PassPlan encode_plan;
    if (zel::plan_encode(again, &encode_plan) != zel::PlanStatus::ok) abort();
    zel::OutputFile coded;
    coded.handle = memfd_create("zel-fuzz-coded", MFD_CLOEXEC);
    coded.regular = true;
    if (zel::encode_file(encode_plan, coded, KEY, {}, {}) != zel::PassStatus::ok) abort();
    const std::vector<std::uint8_t> re = contents(int(coded.handle));
    if (re.size() != size) abort();
    for (std::size_t i = 0; i + 8 < size; ++i)
        if (re[i] != data[i]) abort();
    close(int(coded.handle));
    close(int(out.handle));
    close(int(in.handle));
    return 0;
}
