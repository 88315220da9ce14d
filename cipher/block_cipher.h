#pragma once
// The cipher as the other rooms see it: the block and register types, the key
// setting, the start of the register sequence, jumps of many steps, and the block-run
// kernels (reference, table, the bitsliced ones, and the dispatching one that runs
// the kernel chosen once at run time).
#include <array>
#include <cstddef>
#include <cstdint>

namespace zel {

// 8 bytes of a body: w0 from bytes 0-3, w1 from bytes 4-7, both little-endian.
struct Block {
    std::uint32_t w0;
    std::uint32_t w1;
    friend constexpr bool operator==(const Block&, const Block&) = default;
};

// A value of the key register; each block has its own.
using KeyRegister = std::uint64_t;

// The 8-byte key setting k0..k7 from which the register sequence starts.
using KeySetting = std::array<std::uint8_t, 8>;

inline constexpr std::size_t BLOCK_BYTES = 8;

// Little-endian loads and stores, independent of the host's byte order.
constexpr std::uint32_t load32_le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

constexpr void store32_le(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// k0 is the least significant byte.
constexpr KeyRegister load_key(const KeySetting& key) {
    KeyRegister k = 0;
    for (int i = 7; i >= 0; --i) k = k << 8 | key[i];
    return k;
}

// The register value of block 0 of every file: one advance_key of load_key.
KeyRegister first_block_key(const KeySetting& key);

// k after `steps` calls of advance_key, bits 61-63 of k clear: a table application per
// set bit of `steps`.
KeyRegister advance_key_by(KeyRegister k, std::uint64_t steps);

// Whole runs of blocks in place; *k is the register value of the first block and is
// left at that of the block after the last.
using BlockRun = void (*)(std::uint8_t* data, std::size_t count, KeyRegister* k);

// One implementation of the block runs, so that a pass can run on any of them.
struct BlockKernel {
    const char* name;  // as ZEL_KERNEL names it
    BlockRun encode;
    BlockRun decode;
    bool (*runs_here)();  // whether this CPU has the instructions it is built for
};

// Every kernel this build has, the table kernel first, then fastest last among those
// that run (the reference kernel is not among them).
struct KernelList {
    const BlockKernel* const* items;
    std::size_t count;
};
KernelList block_kernels();

// The kernel the environment's ZEL_KERNEL names (unset or empty: the fastest this CPU
// runs), decided once per process; null when it names a kernel this build lacks or
// this CPU cannot run.
const BlockKernel* selected_kernel();

// The one way in for a key from outside the cipher (a caller's bytes, the program's
// key setting): copied into *key, or refused (false, *key untouched) when no kernel is
// selected, since every block with that key would run on another kernel than the one
// named. So every call that takes a key gives the same answer, a key-setting fault,
// before it does anything else, and none can forget to.
bool take_key(const std::uint8_t* bytes, KeySetting* key);

// Forwards to selected_kernel(). There is no fall-back: without a selected kernel no
// key gets past take_key, and a block run reached all the same ends the process.
extern const BlockKernel DISPATCH_KERNEL;
extern const BlockKernel TABLE_KERNEL;      // portable: table lookups per round
extern const BlockKernel REFERENCE_KERNEL;  // bit-serial, as the rules read

}  // namespace zel
