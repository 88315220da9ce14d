#pragma once
// Whether a key fits an encoding, from its last block alone: decoded, its padding must
// be zero. With one byte of padding only seven of its bits are enciphered (the top bit
// of byte 7 is exchanged, not enciphered), so about one wrong key in 128 passes too:
// that case is probable, not sure.
#include <cstdint>

#include "cipher/block_cipher.h"
#include "filecodec/passes.h"

namespace zel {

enum class KeyFit { fits, probable, wrong, malformed, read_failed };

// What a file that fails the check is reported as.
inline constexpr char WRONG_KEY_REASON[] = "wrong key or damaged file";

// From the bytes themselves: the 4-byte header and the last 8-byte block.
KeyFit key_fit_of(const std::uint8_t* header, const std::uint8_t* last_block, std::uint64_t encoded_size,
                  const KeySetting& key);

// Of an encoding planned by plan_decode (its header read and checked): its last block
// is read.
KeyFit key_fit(const PassPlan& plan, const KeySetting& key);

}  // namespace zel
