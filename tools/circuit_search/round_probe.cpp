// What tune_orders.py compiles: the rounds of a kernel of ZEL_PROBE_SLICE_BYTES-byte
// slices over the circuits of the header named by ZEL_PROBE_HEADER (an array
// ZEL_PROBE_CIRCUITS), and nothing else, so that the instructions of the assembly are
// those of the rounds. The kernel's instruction set comes from the command line.
#include "cipher/bitsliced.h"
#include ZEL_PROBE_HEADER

namespace zel {
namespace {

struct ProbeGates : bitsliced::PlainGates {
    static constexpr const std::array<SBoxCircuit, 8>& CIRCUITS = ZEL_PROBE_CIRCUITS;
};

using Slice = bitsliced::VectorOf<ZEL_PROBE_SLICE_BYTES>::u64;

}  // namespace
}  // namespace zel

extern "C" void zel_probe_rounds(zel::Slice* w, const zel::Slice* key, bool decode) {
    zel::bitsliced::feistel<zel::ProbeGates>(w, key, decode);
}
