// Arbitrary bytes as an encoded file: either refused as not well formed, or decoded
// to exactly plain_size bytes that encode back to the same file (but for the padding
// block, whose bytes decoding drops). The library's buffer decode refuses the same
// inputs and gives the same bytes. Never a crash or a sanitizer report.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    return plain >= body - 8 && plain <= body - 1;
}

const zel::KeySetting KEY = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

void check_percent(void*, std::uint64_t block, std::uint64_t divisor) {
    if (zel::progress_percent(block, divisor) > 100) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zel::InputFile in;
    in.fd = memory_file(data, size);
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
    if (planned != zel::PlanStatus::ok) {
        if (buffer_status != ZEL_REFUSED) abort();
        if (planned != zel::PlanStatus::malformed || well_formed(data, size)) abort();
        close(in.fd);
        return 0;
    }
    if (!well_formed(data, size)) abort();

    zel::OutputFile out;
    out.fd = memfd_create("zel-fuzz-out", MFD_CLOEXEC);
    out.regular = true;
    zel::ProgressHooks hooks;
    hooks.update = check_percent;
    zel::PassOptions options;
    options.threads = 1 + unsigned(size % 3);
    options.chunk_blocks = 1 + size % 5;
    if (zel::decode_file(plan, out, KEY, hooks, options) != zel::PassStatus::ok) abort();
    const std::vector<std::uint8_t> plain = contents(out.fd);
    if (plain.size() != zel::load32_le(data)) abort();
    if (buffer_status != ZEL_OK || buffer_size != plain.size() || buffer_plain != plain) abort();

    // Encoding the result again reproduces the header and every block but the last.
    zel::InputFile again;
    again.fd = out.fd;
    again.size = plain.size();
    zel::PassPlan encode_plan;
    if (zel::plan_encode(again, &encode_plan) != zel::PlanStatus::ok) abort();
    zel::OutputFile coded;
    coded.fd = memfd_create("zel-fuzz-coded", MFD_CLOEXEC);
    coded.regular = true;
    if (zel::encode_file(encode_plan, coded, KEY, {}, {}) != zel::PassStatus::ok) abort();
    const std::vector<std::uint8_t> re = contents(coded.fd);
    if (re.size() != size) abort();
    for (std::size_t i = 0; i + 8 < size; ++i)
        if (re[i] != data[i]) abort();
    close(coded.fd);
    close(out.fd);
    close(in.fd);
    return 0;
}
