// One kernel over a buffer, where Google Benchmark is not at hand (under an emulator,
// a Windows build): zel_kernel_count KERNEL BLOCKS [encode|decode] [REPEATS]. Once,
// for counting what it executes (the difference between two lengths' counts is the
// kernel's share, free of the program's start and exit); or REPEATS times after one
// warm-up, printing the seconds they took.
#include <chrono>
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
    const long repeats = argc > 4 ? std::atol(argv[4]) : 0;
    const zel::BlockRun run = decode ? kernel->decode : kernel->encode;
    std::vector<std::uint8_t> data(blocks * zel::BLOCK_BYTES, 0x5A);
    zel::KeyRegister key = zel::advance_key(0x0123456789ABCDEFull);
    run(data.data(), blocks, &key);
    if (repeats > 0) {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < repeats; ++i) run(data.data(), blocks, &key);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds %.6f\n", took.count());
    }
    std::printf("%02x\n", data.empty() ? 0 : data.back());  // the result is used
    return 0;
}
