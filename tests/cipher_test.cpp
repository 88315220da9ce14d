// The block transform against the known answers and against its own stated rules;
// every kernel against the reference one.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "cipher/bitslice_kernel.h"
#include "cipher/block_cipher.h"
#include "cipher/key_register.h"
#include "cipher/reference.h"
#include "cipher/table_kernel.h"
#include "tests/vectors.h"

namespace zel {
namespace {

using test::hex_u64;

TEST(CipherKnownAnswers, EveryCaseOfTheFile) {
    int checked = 0;
    for (const auto& f : test::vector_lines("cipher.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const std::string& fn = f[0];
        if (fn == "load_key") {
            const auto bytes = test::hex_bytes(f[1]);
            KeySetting key{};
            std::copy(bytes.begin(), bytes.end(), key.begin());
            EXPECT_EQ(load_key(key), hex_u64(f[2]));
        } else if (fn == "advance_key") {
            EXPECT_EQ(reference::advance_key(hex_u64(f[1])), hex_u64(f[2]));
            EXPECT_EQ(advance_key(hex_u64(f[1])), hex_u64(f[2]));
        } else if (fn == "expand") {
            EXPECT_EQ(reference::expand(std::uint32_t(hex_u64(f[1]))), hex_u64(f[2]));
        } else if (fn == "substitute") {
            EXPECT_EQ(reference::substitute(hex_u64(f[1])), hex_u64(f[2]));
        } else if (fn == "permute") {
            EXPECT_EQ(reference::permute(std::uint32_t(hex_u64(f[1]))), hex_u64(f[2]));
        } else if (fn == "round_function") {
            const auto r = std::uint32_t(hex_u64(f[1]));
            EXPECT_EQ(reference::round_function(r, hex_u64(f[2])), hex_u64(f[3]));
            EXPECT_EQ(round_function(r, hex_u64(f[2])), hex_u64(f[3]));
        } else if (fn == "encode_block") {
            const Block plain{std::uint32_t(hex_u64(f[1])), std::uint32_t(hex_u64(f[2]))};
            const Block coded{std::uint32_t(hex_u64(f[4])), std::uint32_t(hex_u64(f[5]))};
            const KeyRegister k = hex_u64(f[3]);
            EXPECT_EQ(reference::encode_block(plain, k), coded);
            EXPECT_EQ(encode_block(plain, k), coded);
            EXPECT_EQ(reference::decode_block(coded, k), plain);
            EXPECT_EQ(decode_block(coded, k), plain);
        } else {
            ADD_FAILURE() << "unknown function " << fn;
            continue;
        }
        ++checked;
    }
    EXPECT_GT(checked, 30);
}

TEST(CipherTables, SBoxRowsArePermutationsOfTheNibbles) {
    for (const SBox& box : DES_SBOXES)
        for (const auto& row : box) EXPECT_EQ(std::set<int>(row.begin(), row.end()).size(), 16u);
}

TEST(CipherTables, ExpansionFollowsTheGroupRule) {
    EXPECT_EQ(reference::expand(0x00000001), (1ull << 1) | (1ull << 47));
    EXPECT_EQ(reference::expand(0x80000000), (1ull << 0) | (1ull << 46));
    EXPECT_EQ(reference::expand(0x00000008), (1ull << 4) | (1ull << 6));
    // Each of the 48 output bits is fed by exactly one input bit.
    std::uint64_t seen = 0;
    for (const std::uint64_t mask : EXPAND_MASKS) {
        EXPECT_EQ(seen & mask, 0u);
        seen |= mask;
    }
    EXPECT_EQ(seen, ROUND_KEY_MASK);
}

TEST(CipherTables, PermutationRoutesAsSpecifiedAndNeverSetsBit31) {
    const struct { int in, out; } routes[] = {{15, 0}, {0, 8}, {11, 5}, {31, 20}, {24, 27}, {5, 27}};
    for (const auto& r : routes) EXPECT_EQ(reference::permute(1u << r.in), 1u << r.out) << r.in;
    std::mt19937 gen(7);
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(reference::permute(std::uint32_t(gen())) >> 31, 0u);
    EXPECT_EQ(reference::permute(0xFFFFFFFF), 0x7FFFFFFFu);
}

TEST(CipherTables, SBoxLayerReadsGroupsLeastSignificantBitFirst) {
    // Group 0 = 0b100001: row 3 (bits 5 and 0), column 0, so S1[3][0] = 15.
    EXPECT_EQ(reference::substitute(0x21) & 15, 15u);
    // Group 7 = 0b000010: row 0, column 1, so S8[0][1] = 2 in bits 28-31.
    EXPECT_EQ(reference::substitute(0x02ull << 42) >> 28, 2u);
}

struct KeyCase {
    const char* name;
    KeyRegister key;
};

TEST(Kernels, MatchesTheReferenceTransformOnRandomBlocksAndKeys) {
    std::mt19937_64 gen(2026);
    const KeyRegister fixed[] = {0, ~0ull, 0xE000000000000000ull, 1, 0x1FFFFFFFFFFFFFFFull};
    for (int i = 0; i < 20000; ++i) {
        const KeyRegister k = i < 5 ? fixed[i] : gen();
        const Block b{std::uint32_t(gen()), std::uint32_t(gen())};
        const std::uint32_t r = std::uint32_t(gen());
        const std::uint64_t rk = gen() & ROUND_KEY_MASK;
        ASSERT_EQ(round_function(r, rk), reference::round_function(r, rk));
        const Block coded = encode_block(b, k);
        ASSERT_EQ(coded, reference::encode_block(b, k)) << std::hex << k;
        ASSERT_EQ(decode_block(coded, k), b);
        ASSERT_EQ(decode_block(b, k), reference::decode_block(b, k));
        // The top bits of the two words trade places and are not enciphered.
        ASSERT_EQ(coded.w0 >> 31, b.w1 >> 31);
        ASSERT_EQ(coded.w1 >> 31, b.w0 >> 31);
    }
}

// Runs of every length that matters to some kernel (lanes of four, batches of 256), at
// any address: a body lies wherever its caller's buffer puts it.
void expect_runs_match_the_reference(const BlockKernel& kernel) {
    const KeyRegister starts[] = {0, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull, 1, 0xE000000000000000ull};
    const std::size_t counts[] = {0, 1, 3, 4, 5, 255, 256, 257, 512, 513, 1000};
    for (const std::size_t offset : {0, 3})
        for (const KeyRegister start : starts)
            for (const std::size_t count : counts) {
                SCOPED_TRACE("count " + std::to_string(count) + " at offset " + std::to_string(offset));
                const auto plain = test::random_bytes(8 * count, start + count);
                std::vector<std::uint8_t> buffer(offset + plain.size());
                std::copy(plain.begin(), plain.end(), buffer.begin() + std::ptrdiff_t(offset));
                std::uint8_t* const data = buffer.data() + offset;
                auto expected = plain;
                KeyRegister kf = start, kl = start;
                kernel.encode(data, count, &kf);
                reference::encode_blocks(expected.data(), count, &kl);
                ASSERT_TRUE(std::equal(expected.begin(), expected.end(), data));
                ASSERT_EQ(kf, kl);
                kf = start;
                kernel.decode(data, count, &kf);
                ASSERT_TRUE(std::equal(plain.begin(), plain.end(), data));
                ASSERT_EQ(kf, kl);
            }
}

TEST(Kernels, TableRunsMatchTheReferenceRuns) { expect_runs_match_the_reference(TABLE_KERNEL); }

TEST(Kernels, BitslicedRunsMatchTheReferenceRuns) {
    if (!bitslice_kernel_available()) GTEST_SKIP() << "this CPU lacks AVX2, which the bitsliced kernel needs";
    expect_runs_match_the_reference(BITSLICED_KERNEL);
}

TEST(Kernels, DispatchingRunsMatchTheReferenceRuns) { expect_runs_match_the_reference(DISPATCH_KERNEL); }

}  // namespace
}  // namespace zel
