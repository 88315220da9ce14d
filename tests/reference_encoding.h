#pragma once
// The encoding computed the plain way, the yardstick of the passes: the whole padded
// file in memory, one block after another on the bit-serial reference cipher.
#include <cstdint>
#include <vector>

#include "cipher/block_cipher.h"

namespace zel::test {

std::vector<std::uint8_t> reference_encoding(const std::vector<std::uint8_t>& plain, const KeySetting& key);

}  // namespace zel::test
