#pragma once
#include <array>
#include <cstdint>

namespace zel {

// 8 bytes of a body: w0 from bytes 0-3, w1 from bytes 4-7, both little-endian.
struct Block {
    std::uint32_t w0;
    std::uint32_t w1;
    friend constexpr bool operator==(const Block&, const Block&) = default;
};

using KeyRegister = std::uint64_t;

// The 8-byte key setting k0..k7.
using KeySetting = std::array<std::uint8_t, 8>;

inline constexpr int ROUNDS = 4;
inline constexpr std::size_t BLOCK_BYTES = 8;

}  // namespace zel
