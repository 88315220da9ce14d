// The register: its reference step, the linear form of it, and jumps of many steps.
#include <gtest/gtest.h>

#include <random>

#include "cipher/key_register.h"
#include "cipher/reference.h"

namespace zel {
namespace {

TEST(KeyRegister, StepClearsTheTopThreeBitsWhateverItsInput) {
    std::mt19937_64 gen(1);
    for (int i = 0; i < 5000; ++i) {
        const KeyRegister k = gen() | (i % 2 ? 0xE000000000000000ull : 0);
        EXPECT_EQ(reference::advance_key(k) >> 61, 0u);
    }
}

TEST(KeyRegister, ZeroStaysZeroAndTheAccumulatorCarriesAcrossSteps) {
    EXPECT_EQ(reference::advance_key(0), 0u);
    EXPECT_EQ(advance_key(0), 0u);
    // Bit 0 sets the accumulator once; ones keep entering bit 60 until a tap is hit.
    const KeyRegister k = reference::advance_key(1);
    EXPECT_EQ(k >> 60, 1u);
    EXPECT_EQ(k, 0x12a2aaaaabffffffull);
}

TEST(KeyRegister, LinearStepEqualsTheReferenceStep) {
    std::mt19937_64 gen(2);
    for (int i = 0; i < 20000; ++i) {
        const KeyRegister k = gen();
        const KeyRegister low = k & LINEAR_KEY_MASK;
        ASSERT_EQ(advance_key_linear(low), reference::advance_key(low)) << std::hex << low;
        // The dispatching step takes any value, top bits set or not.
        ASSERT_EQ(advance_key(k), reference::advance_key(k)) << std::hex << k;
    }
}

TEST(KeyRegister, JumpEqualsThatManySteps) {
    std::mt19937_64 gen(3);
    const std::uint64_t lengths[] = {0, 1, 2, 3, 511, 512, 513, 4096, 131071, 131072, 131073};
    for (const std::uint64_t n : lengths) {
        const KeyRegister start = reference::advance_key(gen());
        KeyRegister stepped = start;
        for (std::uint64_t i = 0; i < n; ++i) stepped = advance_key_linear(stepped);
        EXPECT_EQ(apply_jump(jump_matrix(n), start), stepped) << n;
        EXPECT_EQ(advance_key_by(start, n), stepped) << n;
        if (n <= 513) {
            KeyRegister expected = start;
            for (std::uint64_t i = 0; i < n; ++i) expected = reference::advance_key(expected);
            EXPECT_EQ(expected, stepped) << n;
        }
    }
}

// Beyond the compile-time powers the jump squares matrices instead: the two ways must
// meet, which checks the high tables against an independent derivation, and jumps
// must add up whatever the split.
TEST(KeyRegister, LongJumpsAgreeWithSquaringAndAddUp) {
    std::mt19937_64 gen(4);
    const KeyRegister start = reference::advance_key(gen());
    const std::uint64_t top = 1ull << KEY_POWER_COUNT;
    for (const std::uint64_t n : {top, top + 1, 3 * top + 12345, std::uint64_t(1) << 40}) {
        const KeyRegister direct = advance_key_by(start, n);
        EXPECT_EQ(advance_key_by(advance_key_by(start, top - 1), n - top + 1), direct) << n;
        EXPECT_EQ(advance_key_by(advance_key_by(start, n / 2), n - n / 2), direct) << n;
        EXPECT_EQ(apply_jump(jump_matrix(n), start), direct) << n;
    }
    for (const std::uint64_t n : {(std::uint64_t(1) << 29) + 7, std::uint64_t(0x87654321), top - 1}) {
        const std::uint64_t part = gen() % n;
        EXPECT_EQ(advance_key_by(advance_key_by(start, part), n - part), advance_key_by(start, n)) << n;
    }
}

// Every stored power against squarings of the one-step matrix, which never touch the
// tables: a wrong high table would send a reader to the wrong block.
TEST(KeyRegister, EveryStoredPowerIsTheOneStepMapSquared) {
    std::mt19937_64 gen(5);
    KeyMatrix power = ADVANCE_MATRIX;
    for (int p = 0; p < KEY_POWER_COUNT; ++p) {
        const KeyRegister start = reference::advance_key(gen());
        ASSERT_EQ(advance_key_by(start, std::uint64_t(1) << p), apply_jump(power, start)) << p;
        KeyMatrix square{};
        for (int i = 0; i < LINEAR_KEY_BITS; ++i) square[i] = apply_jump(power, power[i]);
        power = square;
    }
}

}  // namespace
}  // namespace zel
