// Whole files: the known encodings both ways, the well-formedness rule, and results
// that do not depend on how the body is cut into chunks or shared among threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cli/run.h"
#include "filecodec/chunk_plan.h"
#include "filecodec/format.h"
#include "platform/cpu.h"
#include "tests/pass_runner.h"
#include "tests/reference_encoding.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

using test::as_string;
using test::read_file;
using test::write_file;

struct Tuning {
    unsigned threads;            // 0: all usable processors
    std::uint64_t chunk_blocks;  // 0: the pass's own choice
};

// One thread on the default chunk, and cuts that put chunk edges everywhere.
const std::vector<Tuning> SMALL_CUTS = {{1, 0}, {2, 1}, {3, 2}, {8, 3}, {2, 512}, {15, 513}};
// Chunks of the sizes the passes choose themselves.
const std::vector<Tuning> REAL_CUTS = {
    {1, 0}, {3, MIN_CHUNK_BLOCKS}, {8, MIN_CHUNK_BLOCKS + 1}, {15, MAX_CHUNK_BLOCKS - 1}};
constexpr std::size_t REAL_CHUNK_BYTES = MIN_CHUNK_BLOCKS * 8;

struct Sample {
    std::string what;
    KeySetting key;
    std::string plain, coded;
};

// The known answers, and random files of the given sizes encoded on the reference
// cipher (read when the test runs, never while it is listed).
struct CutCase {
    const char* name;
    const char* key_hex;  // nullptr: the known answers of files.txt
    std::vector<std::size_t> sizes;
    std::vector<Tuning> tunings;
};

const CutCase CUT_CASES[] = {
    {"known answers", nullptr, {}, SMALL_CUTS},
    // Around one and several chunks of 512 and 513 blocks, and the 4,096-byte edges;
    // k7 sets bits 61-63.
    {"small cuts",
     "e0cafe5a17b00bf3",
     {0, 7, 8, 4088, 4095, 4096, 4097, 4104, 8192, 8200, 12288 - 1, 3 * 4104 + 8},
     SMALL_CUTS},
    {"real chunk edges",
     "fedcba98765432f1",
     {REAL_CHUNK_BYTES - 9, REAL_CHUNK_BYTES - 8, REAL_CHUNK_BYTES, REAL_CHUNK_BYTES + 8, 3 * REAL_CHUNK_BYTES + 1},
     REAL_CUTS},
    {"many default chunks", "0011223344556677", {5 * (1 << 20) + 3}, {{1, 0}, {2, 0}, {0, 0}}},
};

std::vector<Sample> samples_of(const CutCase& c) {
    std::vector<Sample> samples;
    if (c.key_hex == nullptr) {
        for (const auto& f : test::vector_lines("files.txt"))
            samples.push_back({f[0] + " " + f[1].substr(0, 16), test::key_from_hex(f[0]),
                               as_string(test::hex_bytes(f[1])), as_string(test::hex_bytes(f[2]))});
        return samples;
    }
    const KeySetting key = test::key_from_hex(c.key_hex);
    for (const std::size_t size : c.sizes) {
        const auto plain = test::random_bytes(size, size);
        samples.push_back(
            {"size " + std::to_string(size), key, as_string(plain), as_string(test::reference_encoding(plain, key))});
    }
    return samples;
}

PassOptions options_of(const Tuning& t) {
    PassOptions o;
    o.threads = t.threads;
    o.chunk_blocks = t.chunk_blocks;
    return o;
}

std::string trace_of(const CutCase& c, const Sample& s, const Tuning& t) {
    return std::string(c.name) + ", " + s.what + ", threads " + std::to_string(t.threads) + ", chunk " +
           std::to_string(t.chunk_blocks);
}

TEST(EncodedFiles, EveryCutGivesTheSameBytesBothWays) {
    test::TempDir dir;
    for (const CutCase& c : CUT_CASES) {
        for (const Sample& s : samples_of(c)) {
            write_file(dir / "plain", s.plain);
            write_file(dir / "coded", s.coded);
            for (const Tuning& t : c.tunings) {
                SCOPED_TRACE(trace_of(c, s, t));
                const PassOptions o = options_of(t);
                ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "out", s.key, o).status, ZEL_OK);
                EXPECT_TRUE(read_file(dir / "out") == s.coded);
                ASSERT_EQ(test::run_pass_on_files(false, dir / "coded", dir / "back", s.key, o).status, ZEL_OK);
                EXPECT_TRUE(read_file(dir / "back") == s.plain);
            }
        }
    }
}

// A fresh output file for a pass run directly, closed when it goes.
struct DirectOutput {
    OutputFile out;
    explicit DirectOutput(const std::string& path) {
        out.handle = FileHandle(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        out.regular = true;
    }
    ~DirectOutput() { close(int(out.handle)); }
};

// Rekeying (two runs of the cipher, two registers jumped a chunk at a time) and
// verifying (the encoded file read back and compared chunk by chunk) on every cut, on
// the same chunk pass as the file passes: the other key's reference encoding, and a
// verdict that finds a byte changed in any chunk but the first.
TEST(EncodedFiles, RekeyAndVerifyGiveTheSameAnswersOnEveryCut) {
    test::TempDir dir;
    const KeySetting other = test::key_from_hex("0123456789abcdef");
    for (const CutCase& c : CUT_CASES) {
        if (c.key_hex == nullptr) continue;
        for (const Sample& s : samples_of(c)) {
            const std::string rekeyed =
                as_string(test::reference_encoding(std::vector<std::uint8_t>(s.plain.begin(), s.plain.end()), other));
            std::string changed = s.coded;
            changed[changed.size() - 1] ^= 0x40;  // the last chunk's last byte
            write_file(dir / "plain", s.plain);
            write_file(dir / "coded", s.coded);
            write_file(dir / "changed", changed);
            for (const Tuning& t : c.tunings) {
                SCOPED_TRACE(trace_of(c, s, t));
                const PassOptions o = options_of(t);
                InputFile coded, plain, compared;
                ASSERT_EQ(open_input((dir / "coded").c_str(), &coded), InputOpen::ok);
                PassPlan plan;
                ASSERT_EQ(plan_decode(coded, &plan), PlanStatus::ok);
                {
                    const DirectOutput out(dir / "rekeyed");
                    EXPECT_EQ(rekey_file(plan, out.out, s.key, other, {}, o), PassStatus::ok);
                }
                EXPECT_TRUE(read_file(dir / "rekeyed") == rekeyed);
                ASSERT_EQ(open_input((dir / "plain").c_str(), &plain), InputOpen::ok);
                ASSERT_EQ(plan_encode(plain, &plan), PlanStatus::ok);
                EXPECT_EQ(verify_file(plan, coded.handle, coded.size, s.key, {}, o), PassStatus::ok);
                EXPECT_EQ(verify_file(plan, coded.handle, coded.size, other, {}, o), PassStatus::differs);
                ASSERT_EQ(open_input((dir / "changed").c_str(), &compared), InputOpen::ok);
                EXPECT_EQ(verify_file(plan, compared.handle, compared.size, s.key, {}, o), PassStatus::differs);
                EXPECT_EQ(verify_file(plan, compared.handle, compared.size - 8, s.key, {}, o), PassStatus::differs);
                close_quietly(compared.handle);
                close_quietly(plain.handle);
                close_quietly(coded.handle);
            }
        }
    }
}

// A stream read to its end (standard input) goes through the same chunk pass on one
// thread, whatever pieces the writer hands over: the header written again at its
// place with the size found, the reference bytes, and the stream decoded back; a
// stream that ends inside the body is input_short.
TEST(EncodedFiles, StreamsEncodeAndDecodeAsTheyComeOnEveryCut) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("e0cafe5a17b00bf3");
    for (const std::size_t size : {0u, 7u, 8u, 4095u, 4097u, 3u * 4104u + 8u, 70001u}) {
        const auto bytes = test::random_bytes(size, size + 1);
        const std::string plain = as_string(bytes), coded = as_string(test::reference_encoding(bytes, key));
        for (const Tuning& t : SMALL_CUTS) {
            SCOPED_TRACE("size " + std::to_string(size) + ", chunk " + std::to_string(t.chunk_blocks));
            PassOptions o;
            o.chunk_blocks = t.chunk_blocks;
            // A pipe fed in pieces of 1,000 bytes by a thread of the test's own.
            const auto feed = [](const std::string& text, int* read_end) {
                int ends[2];
                EXPECT_EQ(pipe(ends), 0);
                *read_end = ends[0];
                return std::thread([text, write_end = ends[1]] {
                    for (std::size_t at = 0; at < text.size(); at += 1000)
                        if (write(write_end, text.data() + at, std::min<std::size_t>(1000, text.size() - at)) < 0)
                            break;
                    close(write_end);
                });
            };
            int in = -1;
            std::thread writer = feed(plain, &in);
            std::uint64_t got = 0;
            {
                const DirectOutput out(dir / "streamed");
                EXPECT_EQ(encode_stream(FileHandle(in), NO_DECLARED_SIZE, out.out, key, o, &got), PassStatus::ok);
            }
            writer.join();
            close(in);
            EXPECT_EQ(got, size);
            EXPECT_TRUE(read_file(dir / "streamed") == coded);
            for (const bool whole : {true, false}) {
                writer = feed(whole ? coded : coded.substr(0, coded.size() - 1), &in);
                PassPlan plan;
                ASSERT_EQ(plan_decode_stream(FileHandle(in), &plan), PlanStatus::ok);
                {
                    const DirectOutput out(dir / "back");
                    EXPECT_EQ(decode_stream(plan, out.out, key, o), whole ? PassStatus::ok : PassStatus::input_short);
                }
                writer.join();
                close(in);
                if (whole) {
                    EXPECT_TRUE(read_file(dir / "back") == plain);
                }
            }
        }
    }
}

// A stop asked for before a chunk ends the pass there, on one thread or several: the
// run fails, leaves no output, and takes none of the chunks after the stop.
TEST(EncodedFiles, AStopEndsThePassBeforeItsNextChunk) {
    struct Asked {
        mutable std::atomic<unsigned> count{0};
    };
    constexpr std::uint64_t CHUNKS = 64, CHUNK_BLOCKS = 512, STOP_AT = 3;
    test::TempDir dir;
    write_file(dir / "plain", as_string(test::random_bytes(CHUNKS * CHUNK_BLOCKS * 8 - 3, 11)));
    for (const unsigned threads : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Asked asked;
        PassOptions o;
        o.threads = threads;
        o.chunk_blocks = CHUNK_BLOCKS;
        o.stop = [](const void* context) {
            return static_cast<const Asked*>(context)->count.fetch_add(1) + 1 >= STOP_AT;
        };
        o.stop_context = &asked;
        EXPECT_EQ(
            test::run_pass_on_files(true, dir / "plain", dir / "out", test::key_from_hex("0102030405060708"), o).status,
            ZEL_PASS_FAILED);
        EXPECT_FALSE(std::filesystem::exists(dir / "out"));
        // Each thread asks once more at most, finding the pass stopped.
        EXPECT_GE(asked.count.load(), STOP_AT);
        EXPECT_LE(asked.count.load(), STOP_AT + threads);
    }
}

TEST(EncodedFiles, EqualPlainBlocksEncodeDifferently) {
    test::TempDir dir;
    write_file(dir / "plain", std::string(64, 'A'));
    ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "out", test::key_from_hex("0102030405060708")).status,
              ZEL_OK);
    const std::string out = read_file(dir / "out").value();
    ASSERT_EQ(out.size(), 4u + 72u);
    EXPECT_NE(out.substr(4, 8), out.substr(12, 8));
}

TEST(ChunkPlan, AFilePassTakesHelpersOnlyPastTheSizeWhereTheyPay) {
    constexpr std::uint64_t MIB = 1 << 20;
    const struct {
        std::uint64_t body_bytes;
        unsigned processors;
        unsigned threads;
    } rule[] = {
        {8, 15, 1},        {4096, 15, 1},        {MIB, 15, 1},        {4 * MIB, 15, 1},  {16 * MIB - 8, 15, 1},
        {16 * MIB, 15, 4}, {32 * MIB, 15, 8},    {256 * MIB, 15, 15}, {256 * MIB, 2, 2}, {64 * MIB, 1, 1},
        {16 * MIB, 64, 4}, {1024 * MIB, 64, 64},
    };
    for (const auto& c : rule) {
        SCOPED_TRACE(testing::Message() << c.body_bytes << " bytes, " << c.processors << " processors");
        EXPECT_EQ(file_pass_threads(c.body_bytes, c.processors), c.threads);
    }
    // The planner follows the rule for the processors this process has, and cuts a
    // body that takes one thread as it would on one core; a count the caller sets is
    // kept, up to a thread a chunk.
    const unsigned processors = recent_cpu_count();
    for (const std::uint64_t bytes : {64 * 1024 * std::uint64_t(1), MIB, 4 * MIB, 16 * MIB, 64 * MIB}) {
        SCOPED_TRACE(testing::Message() << bytes << " bytes, " << processors << " processors");
        const ChunkPlan plan = plan_chunks(bytes / BLOCK_BYTES, ChunkWork::files, {});
        const unsigned wanted = std::min(file_pass_threads(bytes, processors), MAX_THREADS);
        EXPECT_EQ(plan.threads, plan.chunk_count <= 2 ? 1 : std::min<std::uint64_t>(wanted, plan.chunk_count));
        if (wanted == 1) {
            EXPECT_EQ(plan.chunk_blocks, balanced_chunk_blocks(bytes / BLOCK_BYTES, 1));
        }
        PassOptions eight;
        eight.threads = 8;
        eight.chunk_blocks = MIN_CHUNK_BLOCKS;
        EXPECT_EQ(plan_chunks(bytes / BLOCK_BYTES, ChunkWork::files, eight).threads,
                  std::min<std::uint64_t>(8, (bytes / BLOCK_BYTES + MIN_CHUNK_BLOCKS - 1) / MIN_CHUNK_BLOCKS));
    }
}

TEST(EncodedFormat, WellFormedBoundaries) {
    const struct {
        std::uint64_t file_size, plain_size;
        bool ok;
    } cases[] = {
        {11, 0, false},
        {12, 0, true},
        {12, 7, true},
        {12, 8, false},
        {13, 0, false},
        {20, 7, false},
        {20, 8, true},
        {20, 15, true},
        {20, 16, false},
        {19, 8, false},
        {4, 0, false},
        {0, 0, false},
        {4108, 4096, true},
        {4108, 4103, true},
        {4108, 4095, false},
        // The largest body, and the one block more that no encoder makes.
        {4 + 0xFFFFFFF8ull, 0xFFFFFFF7ull, true},
        {4 + 0xFFFFFFF8ull, 0xFFFFFFF0ull, true},
        {4 + (1ull << 32), 0xFFFFFFF8ull, false},
        {4 + (1ull << 32), 0xFFFFFFFFull, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_well_formed(c.file_size, c.plain_size), c.ok) << c.file_size << " " << c.plain_size;
    EXPECT_EQ(body_length(0), 8u);
    EXPECT_EQ(body_length(8), 16u);
    EXPECT_EQ(body_length(MAX_PLAIN_SIZE), 0xFFFFFFFFull - 7);
    EXPECT_EQ(MAX_BODY_BYTES, body_length(MAX_PLAIN_SIZE));
}

}  // namespace
}  // namespace zel
