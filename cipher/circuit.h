#pragma once
// The form of the S-box circuits that tools/circuit_search writes to
// cipher/sbox_circuits.h: straight-line gate lists, signals 0-5 being the box's input
// bits and signal 6 + i the output of gate i, the output bits the signals named in
// `outputs`, least significant first.
#include <array>
#include <cstddef>
#include <cstdint>

namespace zel {

enum class GateOp : std::uint8_t { AND, OR, XOR, ANDNOT, NOT, SELECT };

// ANDNOT(a, b) is ~a & b; NOT reads a only; SELECT(a, b, c) is b where a is 1 and c
// where it is 0. Only SELECT reads c.
struct Gate {
    GateOp op;
    std::uint8_t a, b, c;
};

inline constexpr int SBOX_INPUTS = 6;
// Room for the largest circuit; the search writes none larger.
inline constexpr std::size_t SBOX_MAX_GATES = 64;

struct SBoxCircuit {
    std::size_t gate_count;
    std::array<Gate, SBOX_MAX_GATES> gates;
    std::array<std::uint8_t, 4> outputs;
};

}  // namespace zel
