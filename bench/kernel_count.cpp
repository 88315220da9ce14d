// One run of one kernel over a buffer, for counting what it executes under an
// emulator: zel_kernel_count KERNEL BLOCKS [encode|decode]. The difference between two
// lengths' counts is the kernel's share, free of the program's start and exit.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: zel_kernel_count KERNEL BLOCKS [encode|decode]\n");
        return 2;
    }
    const zel::KernelList kernels = zel::block_kernels();
    const zel::BlockKernel* kernel = nullptr;
    for (std::size_t i = 0; i < kernels.count; ++i)
        if (std::strcmp(kernels.items[i]->name, argv[1]) == 0) kernel = kernels.items[i];
    if (kernel == nullptr || !kernel->runs_here()) {
        std::fprintf(stderr, "kernel %s does not run here\n", argv[1]);
        return 1;
    }
    const std::size_t blocks = std::strtoul(argv[2], nullptr, 10);
    const bool decode = argc > 3 && std::strcmp(argv[3], "decode") == 0;
    std::vector<std::uint8_t> data(blocks * zel::BLOCK_BYTES, 0x5A);
    zel::KeyRegister key = zel::advance_key(0x0123456789ABCDEFull);
    (decode ? kernel->decode : kernel->encode)(data.data(), blocks, &key);
    std::printf("%02x\n", data.empty() ? 0 : data.back());  // the result is used
    return 0;
}
