// Whole files: the known encodings both ways, the well-formedness rule, and results
// that do not depend on how the body is cut into chunks or shared among threads.
#include <gtest/gtest.h>

#include "cipher/reference.h"
#include "cli/run.h"
#include "filecodec/format.h"
#include "tests/pass_runner.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

using test::as_string;
using test::read_file;
using test::write_file;

struct Tuning {
    unsigned threads;
    std::uint64_t chunk_blocks;
};

// One thread on the default chunk, and cuts that put chunk edges everywhere.
constexpr Tuning TUNINGS[] = {{1, 0}, {2, 1}, {3, 2}, {8, 3}, {2, 512}, {15, 513}};

PassOptions options_for(const Tuning& t) {
    PassOptions o;
    o.threads = t.threads;
    o.chunk_blocks = t.chunk_blocks;
    return o;
}

TEST(EncodedFiles, KnownEncodingsBothWaysWhateverTheTuning) {
    test::TempDir dir;
    for (const auto& f : test::vector_lines("files.txt")) {
        const KeySetting key = test::key_from_hex(f[0]);
        const std::string plain = as_string(test::hex_bytes(f[1]));
        const std::string coded = as_string(test::hex_bytes(f[2]));
        write_file(dir / "plain", plain);
        write_file(dir / "coded", coded);
        for (const Tuning& t : TUNINGS) {
            SCOPED_TRACE(f[0] + " " + f[1] + " threads " + std::to_string(t.threads));
            auto enc = test::run_pass_on_files(true, dir / "plain", dir / "out", key, options_for(t));
            ASSERT_EQ(enc.status, ZEL_OK);
            EXPECT_EQ(read_file(dir / "out"), coded);
            auto dec = test::run_pass_on_files(false, dir / "coded", dir / "back", key, options_for(t));
            ASSERT_EQ(dec.status, ZEL_OK);
            EXPECT_EQ(read_file(dir / "back"), plain);
        }
    }
}

// The encoding computed the plain way: the whole padded file in memory, one block
// after another on the reference cipher.
std::string reference_encoding(const std::string& plain, const KeySetting& key) {
    std::string body = plain + std::string(pad_count(plain.size()), '\0');
    KeyRegister k = first_block_key(key);
    reference::encode_blocks(reinterpret_cast<std::uint8_t*>(body.data()), body.size() / 8, &k);
    const auto s = std::uint32_t(plain.size());
    return std::string{char(s), char(s >> 8), char(s >> 16), char(s >> 24)} + body;
}

TEST(EncodedFiles, ChunkEdgesAndThreadCountsDoNotChangeTheResult) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("e0cafe5a17b00bf3");  // k7 sets bits 61-63
    // Around one and several chunks of 512 and 513 blocks, and the 4,096-byte edges.
    const std::size_t sizes[] = {0, 7, 8, 4088, 4095, 4096, 4097, 4104, 8192, 8200, 12288 - 1, 3 * 4104 + 8};
    for (const std::size_t size : sizes) {
        const std::string plain = as_string(test::random_bytes(size, size));
        const std::string expected = reference_encoding(plain, key);
        write_file(dir / "plain", plain);
        write_file(dir / "coded", expected);
        for (const Tuning& t : TUNINGS) {
            SCOPED_TRACE("size " + std::to_string(size) + " threads " + std::to_string(t.threads) + " chunk " +
                         std::to_string(t.chunk_blocks));
            ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "out", key, options_for(t)).status, ZEL_OK);
            EXPECT_EQ(read_file(dir / "out"), expected);
            ASSERT_EQ(test::run_pass_on_files(false, dir / "coded", dir / "back", key, options_for(t)).status, ZEL_OK);
            EXPECT_EQ(read_file(dir / "back"), plain);
        }
    }
}

TEST(EncodedFiles, EdgesOfRealChunkSizes) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("fedcba98765432f1");
    const Tuning tunings[] = {{1, 0}, {3, MIN_CHUNK_BLOCKS}, {8, MIN_CHUNK_BLOCKS + 1}, {15, MAX_CHUNK_BLOCKS - 1}};
    const std::size_t chunk = MIN_CHUNK_BLOCKS * 8;
    for (const std::size_t size : {chunk - 9, chunk - 8, chunk, chunk + 8, 3 * chunk + 1}) {
        const std::string plain = as_string(test::random_bytes(size, size + 1));
        const std::string expected = reference_encoding(plain, key);
        write_file(dir / "plain", plain);
        for (const Tuning& t : tunings) {
            SCOPED_TRACE("size " + std::to_string(size) + " threads " + std::to_string(t.threads));
            ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "out", key, options_for(t)).status, ZEL_OK);
            EXPECT_TRUE(read_file(dir / "out") == expected);
        }
    }
}

TEST(EncodedFiles, LargeFileAcrossManyDefaultChunks) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("0011223344556677");
    const std::string plain = as_string(test::random_bytes(5 * (1 << 20) + 3, 99));
    const std::string expected = reference_encoding(plain, key);
    write_file(dir / "plain", plain);
    for (const unsigned threads : {1u, 2u, 0u}) {
        PassOptions o;
        o.threads = threads;
        ASSERT_EQ(test::run_pass_on_files(true, dir / "plain", dir / "out", key, o).status, ZEL_OK);
        EXPECT_TRUE(read_file(dir / "out") == expected) << "threads " << threads;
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
