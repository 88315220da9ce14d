// Differential: every fast kernel against the reference on arbitrary
// (register, blocks), the register taken raw so that first calls see bits 61-63 set.
// The bytes after the last whole block set how far the blocks sit off an 8-byte
// boundary, since a caller's buffer may start anywhere.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/block_cipher.h"
#include "cipher/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    zel::KeyRegister start;
    std::memcpy(&start, data, 8);
    const std::size_t count = (size - 8) / zel::BLOCK_BYTES;
    const std::size_t offset = (size - 8) % zel::BLOCK_BYTES;
    const std::vector<std::uint8_t> plain(data + 8, data + 8 + count * zel::BLOCK_BYTES);

    std::vector<std::uint8_t> expected = plain;
    zel::KeyRegister expected_key = start;
    zel::reference::encode_blocks(expected.data(), count, &expected_key);

    const zel::KernelList kernels = zel::block_kernels();
    for (std::size_t i = 0; i < kernels.count; ++i) {
        const zel::BlockKernel* kernel = kernels.items[i];
        if (!kernel->runs_here()) continue;
        std::vector<std::uint8_t> buffer(offset + plain.size());
        std::uint8_t* const work = buffer.data() + offset;
        if (!plain.empty()) std::memcpy(work, plain.data(), plain.size());
        zel::KeyRegister k = start;
        kernel->encode(work, count, &k);
        if (!std::equal(expected.begin(), expected.end(), work) || k != expected_key) abort();
        k = start;
        kernel->decode(work, count, &k);
        if (!std::equal(plain.begin(), plain.end(), work) || k != expected_key) abort();
    }
    return 0;
}
