#include "cipher/block_cipher.h"

#include <cstdlib>
#include <cstring>

#include "cipher/bitsliced_kernels.h"
#include "cipher/reference.h"
#include "cipher/table_kernel.h"

namespace zel {

const BlockKernel TABLE_KERNEL = {"table", table::encode_blocks, table::decode_blocks, [] { return true; }};
const BlockKernel REFERENCE_KERNEL = {"reference", reference::encode_blocks, reference::decode_blocks,
                                      [] { return true; }};

namespace {

// Slowest first: the fastest that runs is the last that does.
const BlockKernel* const KERNELS[] = {
    &TABLE_KERNEL,   &SCALAR64_KERNEL,
#ifdef ZEL_KERNEL_SIMD128
    &SIMD128_KERNEL,
#endif
#ifdef ZEL_KERNEL_AVX2
    &AVX2_KERNEL,
#endif
#ifdef ZEL_KERNEL_AVX512
    &AVX512_KERNEL,
#endif
};

const BlockKernel* choose_kernel() {
    const char* wanted = std::getenv("ZEL_KERNEL");
    const bool any = wanted == nullptr || wanted[0] == '\0';
    const BlockKernel* chosen = nullptr;
    for (const BlockKernel* kernel : KERNELS) {
        // A named kernel that cannot run here gives null, not a slower one; "reference" is not in
        // KERNELS, so that name gives null too.
        if (any ? kernel->runs_here() : std::strcmp(kernel->name, wanted) == 0)
            chosen = kernel->runs_here() ? kernel : nullptr;
    }
    return chosen;
}

const BlockKernel& dispatched() {
    static const BlockKernel* const kernel = selected_kernel();
    if (kernel == nullptr) std::abort();  // a key that bypassed take_key: never run another kernel
    return *kernel;
}

void encode_selected(std::uint8_t* data, std::size_t count, KeyRegister* k) { dispatched().encode(data, count, k); }

void decode_selected(std::uint8_t* data, std::size_t count, KeyRegister* k) { dispatched().decode(data, count, k); }

}  // namespace

KernelList block_kernels() { return {KERNELS, sizeof KERNELS / sizeof KERNELS[0]}; }

const BlockKernel* selected_kernel() {
    static const BlockKernel* const kernel = choose_kernel();
    return kernel;
}

bool take_key(const std::uint8_t* bytes, KeySetting* key) {
    if (selected_kernel() == nullptr) return false;
    std::memcpy(key->data(), bytes, key->size());
    return true;
}

const BlockKernel DISPATCH_KERNEL = {"dispatch", encode_selected, decode_selected,
                                     [] { return selected_kernel() != nullptr; }};

}  // namespace zel
