// The block transform against the known answers and against its own stated rules;
// every kernel against the reference one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>

#include "cipher/block_cipher.h"
#include "cipher/key_register.h"
#include "cipher/reference.h"
#include "cipher/table_kernel.h"
#include "tests/vectors.h"

namespace zel {
namespace {

using test::hex_u64;

// The first field of a line names the function, the fields after it are hex arguments, and the
// expected result comes last. Where the table kernel or the library has its own version of a
// function, the same line is put to both, so neither can drift from the file.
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
            EXPECT_EQ(table::round_function(r, hex_u64(f[2])), hex_u64(f[3]));
        } else if (fn == "encode_block") {
            // The fields are the two plain words, the key register, then the two coded words. One
            // line thus gives four checks: both implementations, in both directions.
            const Block plain{std::uint32_t(hex_u64(f[1])), std::uint32_t(hex_u64(f[2]))};
            const Block coded{std::uint32_t(hex_u64(f[4])), std::uint32_t(hex_u64(f[5]))};
            const KeyRegister k = hex_u64(f[3]);
            EXPECT_EQ(reference::encode_block(plain, k), coded);
            EXPECT_EQ(table::encode_block(plain, k), coded);
            EXPECT_EQ(reference::decode_block(coded, k), plain);
            EXPECT_EQ(table::decode_block(coded, k), plain);
        } else {
            ADD_FAILURE() << "unknown function " << fn;
            // An unknown name fails the test but does not end it, and it is kept out of the count
            // below.
            continue;
        }
        ++checked;
    }
    // Without this floor, an empty or cut-off vector file would pass, since the loop would have
    // nothing to compare.
    EXPECT_GT(checked, 30);
}

TEST(CipherTables, SBoxRowsArePermutationsOfTheNibbles) {
    // A set drops repeated values, so a size of 16 means that no entry of the row occurs twice.
    for (const SBox& box : DES_SBOXES)
        for (const auto& row : box) EXPECT_EQ(std::set<int>(row.begin(), row.end()).size(), 16u);
}

TEST(CipherTables, ExpansionFollowsTheGroupRule) {
    // Each input bit here lies at the edge of a four-bit group, so it is copied to two output
    // bits. Bit 0 goes to bit 1 of the first six-bit group and to bit 5 of the last, which starts
    // at 42, hence 47.
    EXPECT_EQ(reference::expand(0x00000001), (1ull << 1) | (1ull << 47));
    EXPECT_EQ(reference::expand(0x80000000), (1ull << 0) | (1ull << 46));
    EXPECT_EQ(reference::expand(0x00000008), (1ull << 4) | (1ull << 6));
    // Each of the 48 output bits is fed by exactly one input bit.
    std::uint64_t seen = 0;
    for (const std::uint64_t mask : EXPAND_MASKS) {
        EXPECT_EQ(seen & mask, 0u);
        seen |= mask;
    }
    // The check in the loop catches two masks that overlap, and this one catches an output bit
    // that no mask covers. Both are needed for the rule of exactly one source.
    EXPECT_EQ(seen, ROUND_KEY_MASK);
}

TEST(CipherTables, PermutationRoutesAsSpecifiedAndNeverSetsBit31) {
    // Input bits 24 and 5 both land on output bit 27. That is how 32 input bits can fill only 31
    // output bits and leave bit 31 clear.
    const struct { int in, out; } routes[] = {{15, 0}, {0, 8}, {11, 5}, {31, 20}, {24, 27}, {5, 27}};
    for (const auto& r : routes) EXPECT_EQ(reference::permute(1u << r.in), 1u << r.out) << r.in;
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (int i = 0; i < 10000; ++i) EXPECT_EQ(reference::permute(std::uint32_t(gen())) >> 31, 0u);
    // With all inputs set, a clear bit among 0 to 30 would mean an output without a source.
    EXPECT_EQ(reference::permute(0xFFFFFFFF), 0x7FFFFFFFu);
}

TEST(CipherTables, SBoxLayerReadsGroupsLeastSignificantBitFirst) {
    // Group 0 = 0b100001: row 3 (bits 5 and 0), column 0, so S1[3][0] = 15.
    EXPECT_EQ(reference::substitute(0x21) & 15, 15u);
    // Group 7 = 0b000010: row 0, column 1, so S8[0][1] = 2 in bits 28-31.
    EXPECT_EQ(reference::substitute(0x02ull << 42) >> 28, 2u);
}

TEST(TableKernel, BlocksMatchTheReferenceTransformOnRandomBlocksAndKeys) {
    std::mt19937_64 gen(2026);
    // These registers take the first five rounds, ahead of the random ones: no bit set, all bits
    // set, only the top three set, only the lowest set, and all but the top three set.
    const KeyRegister fixed[] = {0, ~0ull, 0xE000000000000000ull, 1, 0x1FFFFFFFFFFFFFFFull};
    for (int i = 0; i < 20000; ++i) {
        const KeyRegister k = i < 5 ? fixed[i] : gen();
        const Block b{std::uint32_t(gen()), std::uint32_t(gen())};
        const std::uint32_t r = std::uint32_t(gen());
        const std::uint64_t rk = gen() & ROUND_KEY_MASK;
        // ASSERT ends the test at the first mismatch, where EXPECT could print thousands of
        // failures for a single broken table.
        ASSERT_EQ(table::round_function(r, rk), reference::round_function(r, rk));
        const Block coded = table::encode_block(b, k);
        ASSERT_EQ(coded, reference::encode_block(b, k)) << std::hex << k;
        ASSERT_EQ(table::decode_block(coded, k), b);
        // Here b is decoded as if it were coded data, so the two decoders are also compared on
        // blocks that did not come from the encoder just tested.
        ASSERT_EQ(table::decode_block(b, k), reference::decode_block(b, k));
        // The top bits of the two words trade places and are not enciphered.
        ASSERT_EQ(coded.w0 >> 31, b.w1 >> 31);
        ASSERT_EQ(coded.w1 >> 31, b.w0 >> 31);
    }
}

// Runs of every length from 0 to 1000 blocks, each at the next of the eight offsets
// from an aligned address (a body lies wherever its caller's buffer puts it), from
// first register values in and out of the linear range in turn; then a few lengths
// long enough to give every kernel's lanes stretches of several blocks.
struct ReferenceRuns {
    KeyRegister start;
    // Both hold 8 * LONGEST_RUN bytes. A run of n blocks is compared with the first 8 * n of them,
    // so one long reference pass serves every shorter length.
    std::vector<std::uint8_t> plain, coded;
    std::vector<KeyRegister> key_after;  // [n]: the register after n blocks
};

// This is 5133 blocks. The reference buffers are sized by it, so run_lengths() must not return
// anything longer.
constexpr std::size_t LONGEST_RUN = 5 * 1024 + 13;

std::vector<std::size_t> run_lengths() {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 1000; ++n) lengths.push_back(n);
    // The lengths are 1024, 1543, 2561 and 5133. The last three are odd, so a kernel that works on
    // several blocks at once is left with a remainder.
    for (const std::size_t n : {std::size_t{1024}, std::size_t{1536 + 7}, std::size_t{2048 + 513}, LONGEST_RUN})
        lengths.push_back(n);
    return lengths;
}

ReferenceRuns reference_runs(KeyRegister start) {
    // key_after begins with the start value, so index 0 is the register after no blocks, and the
    // loop below brings the size to LONGEST_RUN + 1.
    ReferenceRuns r{start, test::random_bytes(8 * LONGEST_RUN, start), {}, {start}};
    r.coded = r.plain;
    KeyRegister k = start;
    reference::encode_blocks(r.coded.data(), LONGEST_RUN, &k);
    for (std::size_t n = 0; n < LONGEST_RUN; ++n) r.key_after.push_back(reference::advance_key(r.key_after.back()));
    // The register that the block loop leaves must equal the one reached by single advances, or
    // key_after would be a wrong yardstick for the kernels.
    EXPECT_EQ(k, r.key_after.back());
    return r;
}

TEST(Kernels, EveryKernelMatchesTheReferenceRuns) {
    const ReferenceRuns runs[] = {reference_runs(0xE123456789ABCDEFull), reference_runs(0x0123456789ABCDEFull),
                                  reference_runs(~0ull), reference_runs(0)};
    const KernelList kernels = block_kernels();
    std::vector<const BlockKernel*> all(kernels.items, kernels.items + kernels.count);
    // The dispatching kernel is added by hand so that it goes through the same runs as the kernels
    // it can hand over to.
    all.push_back(&DISPATCH_KERNEL);
    int ran = 0;
    for (const BlockKernel* kernel : all) {
        // Calling a kernel whose instructions the CPU lacks would kill the whole test program, so
        // this question comes first.
        if (!kernel->runs_here()) {
            std::cout << "[   KERNEL ] " << kernel->name << " skipped: this CPU lacks its instructions\n";
            continue;
        }
        SCOPED_TRACE(std::string("kernel ") + kernel->name);
        std::size_t i = 0;
        for (const std::size_t count : run_lengths()) {
            const ReferenceRuns& ref = runs[i % std::size(runs)];
            // The start is picked before i moves on. Up to 1000 blocks i equals count, so 13
            // blocks run from runs[1] at offset 5.
            const std::size_t offset = i++ % 8;
            SCOPED_TRACE("count " + std::to_string(count) + " at offset " + std::to_string(offset) + " from " +
                         std::to_string(ref.start));
            std::vector<std::uint8_t> buffer(offset + 8 * count);
            std::uint8_t* const data = buffer.data() + offset;
            std::copy_n(ref.plain.begin(), 8 * count, data);
            KeyRegister k = ref.start;
            kernel->encode(data, count, &k);
            ASSERT_TRUE(std::equal(data, data + 8 * count, ref.coded.begin()));
            ASSERT_EQ(k, ref.key_after[count]);
            // Decoding works in place on what encode just wrote. The register starts again from
            // the same value and must end at the same one, since it advances alike in both
            // directions.
            k = ref.start;
            kernel->decode(data, count, &k);
            ASSERT_TRUE(std::equal(data, data + 8 * count, ref.plain.begin()));
            ASSERT_EQ(k, ref.key_after[count]);
        }
        std::cout << "[   KERNEL ] " << kernel->name << ": " << i << " runs match the reference\n";
        ++ran;
    }
    EXPECT_GE(ran, 3);  // the table, the 64-bit words and the dispatching one run anywhere
    // The names are std::string so that == compares text and not the addresses of C strings.
    for (const std::string name : {"table", "scalar64", "simd128", "avx2", "avx512"})
        if (std::none_of(all.begin(), all.end(), [&](const BlockKernel* k) { return k->name == name; }))
            std::cout << "[   KERNEL ] " << name << " skipped: not built for this processor family\n";
}

TEST(Kernels, TheSelectionIsTheFastestThatRunsWithoutZelKernel) {
    if (std::getenv("ZEL_KERNEL") != nullptr) GTEST_SKIP() << "ZEL_KERNEL is set: it names the kernel";
    const KernelList kernels = block_kernels();
    const BlockKernel* fastest = nullptr;
    // The loop keeps the last kernel that runs, so the test relies on block_kernels() listing them
    // from slowest to fastest.
    for (std::size_t i = 0; i < kernels.count; ++i)
        if (kernels.items[i]->runs_here()) fastest = kernels.items[i];
    ASSERT_NE(selected_kernel(), nullptr);
    EXPECT_STREQ(selected_kernel()->name, fastest->name);
    std::cout << "[   KERNEL ] selected: " << selected_kernel()->name << "\n";
}

}  // namespace
}  // namespace zel
