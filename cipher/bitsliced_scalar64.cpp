// The bitsliced kernel on 64-bit words: 64 blocks a batch, no vector unit needed, so
// it serves any CPU, 32-bit ones included.
#include "cipher/bitsliced.h"

namespace zel {

namespace {

void encode_scalar64(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, std::uint64_t>(data, count, k, false);
}

void decode_scalar64(std::uint8_t* data, std::size_t count, KeyRegister* k) {
    bitsliced::transform<bitsliced::PlainGates, std::uint64_t>(data, count, k, true);
}

bool always() { return true; }

}  // namespace

const BlockKernel SCALAR64_KERNEL = {"scalar64", encode_scalar64, decode_scalar64, always};

}  // namespace zel
