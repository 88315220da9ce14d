// The generated S-box circuits against the S-box tables, on all 64 inputs at once:
// each signal is evaluated as a truth table whose bit v is its value on input v. The
// two-input circuits (in both their orders) and those with a select alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cipher/sbox_circuits.h"
#include "cipher/sbox_circuits_sse2.h"
#include "cipher/tables.h"

namespace zel {
namespace {

// Bit v of the result is bit m of the number v: m = 0 gives 0xaaaaaaaaaaaaaaaa, and m = 5 sets
// just the upper 32 bits. The constant must be 64 bits wide, since v shifts it by up to 63.
std::uint64_t input_truth(int m) {
    std::uint64_t t = 0;
    for (unsigned v = 0; v < 64; ++v)
        if ((v >> m) & 1) t |= 1ull << v;
    return t;
}

// Input m becomes signal m. The gates' results are appended behind these, so gate i is signal
// SBOX_INPUTS + i, the numbering that operands and outputs use.
std::vector<std::uint64_t> inputs() {
    std::vector<std::uint64_t> s;
    for (int m = 0; m < SBOX_INPUTS; ++m) s.push_back(input_truth(m));
    return s;
}

// Output n is compared with bit n of the table entry, one input at a time, so a failure names the
// exact input. The range check comes before s[o] is read; when it fails, only this helper returns
// and the caller goes on to the next box.
void expect_outputs_match_the_table(int j, const std::vector<std::uint64_t>& s,
                                    const std::array<std::uint8_t, 4>& outputs) {
    for (int n = 0; n < 4; ++n) {
        const std::uint8_t o = outputs[std::size_t(n)];
        ASSERT_LT(o, s.size());
        ASSERT_GE(o, SBOX_INPUTS) << "an output is made by a gate";
        for (unsigned v = 0; v < 64; ++v)
            EXPECT_EQ((s[o] >> v) & 1, (SBOX_FLAT[std::size_t(j)][v] >> n) & 1u) << "bit " << n << " input " << v;
    }
}

void expect_gates_match_the_tables(const std::array<SBoxCircuit, 8>& circuits, bool selects) {
    for (int j = 0; j < 8; ++j) {
        SCOPED_TRACE(testing::Message() << "S" << j + 1);
        const SBoxCircuit& c = circuits[std::size_t(j)];
        // Checked before the loop, which indexes c.gates up to this count.
        ASSERT_LE(c.gate_count, SBOX_MAX_GATES);
        std::vector<std::uint64_t> s = inputs();
        for (std::size_t i = 0; i < c.gate_count; ++i) {
            const Gate& g = c.gates[i];
            // Straight-line: a gate reads only inputs and earlier gates.
            ASSERT_LT(g.a, s.size()) << "gate " << i;
            ASSERT_LT(g.b, s.size()) << "gate " << i;
            // All three operands are read before the switch, so even a gate that ignores b or c
            // must hold a valid signal number there.
            ASSERT_LT(g.c, s.size()) << "gate " << i;
            const std::uint64_t a = s[g.a], b = s[g.b], x = s[g.c];
            switch (g.op) {
                case GateOp::AND: s.push_back(a & b); break;
                case GateOp::OR: s.push_back(a | b); break;
                case GateOp::XOR: s.push_back(a ^ b); break;
                // The first operand is the inverted one: a = 0 and b = 1 give 1, so swapping the
                // operands changes the result.
                case GateOp::ANDNOT: s.push_back(~a & b); break;
                case GateOp::NOT: s.push_back(~a); break;
                case GateOp::SELECT:
                    ASSERT_TRUE(selects) << "gate " << i << " is a select";
                    // Each bit of a picks for its own input: b where a is 1, x where it is 0.
                    s.push_back((a & b) | (~a & x));
                    break;
                default: FAIL() << "gate " << i << " has no known operation";
            }
        }
        expect_outputs_match_the_table(j, s, c.outputs);
    }
}

TEST(SBoxCircuits, EveryOutputBitOfTheGateCircuitsMatchesTheTableOnAllInputs) {
    expect_gates_match_the_tables(SBOX_CIRCUITS, false);
}

TEST(SBoxCircuits, EveryOutputBitOfTheGateCircuitsInTheirSse2OrderMatchesTheTableOnAllInputs) {
    // A reordering must still be straight-line, which the operand checks in this call enforce.
    expect_gates_match_the_tables(SBOX_SSE2_CIRCUITS, false);
    for (std::size_t j = 0; j < 8; ++j)
        EXPECT_EQ(SBOX_SSE2_CIRCUITS[j].gate_count, SBOX_CIRCUITS[j].gate_count) << "the same gates, reordered";
}

TEST(SBoxCircuits, EveryOutputBitOfTheSelectCircuitsMatchesTheTableOnAllInputs) {
    expect_gates_match_the_tables(SBOX_SELECT_CIRCUITS, true);
}

}  // namespace
}  // namespace zel
