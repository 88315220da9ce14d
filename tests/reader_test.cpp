// Random access: block ranges and readers against the known answers and against whole
// encodings, at every cut, at the far end of the longest body, through shared
// descriptors, and from many threads on one reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "cipher/key_register.h"
#include "filecodec/format.h"
#include "tests/pass_runner.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "zel/zel.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::as_string;
using test::write_file;

// Valid block indices run from 0 to MAX_BLOCKS - 1; the far-end tests count back from here.
constexpr std::uint64_t MAX_BLOCKS = MAX_BODY_BYTES / BLOCK_BYTES;

// Owns the handle an open call stores in r and closes it at the end of the scope, also when a
// failed ASSERT leaves the test early. After a failed open r is still null, which zel_reader_close
// accepts. Pass r on, not a copy of the struct: two copies would close one handle twice.
struct Reader {
    zel_reader* r = nullptr;
    ~Reader() { zel_reader_close(r); }
};

// EXPECT, not ASSERT, because an ASSERT can only stand in a function that returns void.
Bytes encode_whole(const KeySetting& key, const Bytes& plain) {
    Bytes out(std::size_t(zel_encoded_size(plain.size())));
    std::size_t size = 0;
    EXPECT_EQ(zel_encode_buffer(key.data(), plain.data(), plain.size(), out.data(), out.size(), &size), ZEL_OK);
    return out;
}

// The whole view through one read of every (offset, length) pair up to `span`, and
// beyond the end: each must be the matching slice of `whole`, cut only at the end.
void expect_every_slice(zel_reader* r, const Bytes& whole, std::size_t span) {
    // Checked first, since every expected count below is worked out from whole.size(). A failed
    // ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(zel_reader_size(r), whole.size());
    // The last two offsets are the end itself and one past it; both must succeed with 0 bytes.
    for (std::size_t offset = 0; offset <= whole.size() + 1; ++offset)
        for (std::size_t n = 0; n <= span; ++n) {
            // One byte more than asked for, so there is a guard byte even when n is 0 or the read
            // is full.
            Bytes got(n + 1, 0xAA);
            // A start value no read here can return, so a call that leaves the count alone is
            // noticed.
            std::size_t count = 99;
            ASSERT_EQ(zel_reader_pread(r, got.data(), n, offset, &count), ZEL_OK);
            // With 12 bytes in the view, offset 10 and n 5 give 2. The offset is compared first
            // because the unsigned subtraction would wrap past the end.
            const std::size_t expected = offset >= whole.size() ? 0 : std::min(n, whole.size() - offset);
            ASSERT_EQ(count, expected) << offset << " " << n;
            // At offset whole.size() + 1 the count is 0, but the iterator must still be clamped to
            // stay inside the vector.
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(count),
                                   whole.begin() + std::ptrdiff_t(std::min(offset, whole.size()))))
                << offset << " " << n;
            // Looks at got[count], not got[n]: after a read cut at the end, the unused part of the
            // buffer must start untouched too.
            ASSERT_EQ(got[count], 0xAA) << "wrote past what it read: " << offset << " " << n;
        }
}

// Random (offset, length) pairs over the view, lengths from 0 to a few pieces.
void expect_random_slices(zel_reader* r, const Bytes& whole, std::uint64_t seed, int count) {
    // A fixed seed gives the same pairs on each run, so a failure can be repeated.
    std::mt19937_64 gen(seed);
    for (int i = 0; i < count; ++i) {
        // Reaches up to 15 bytes past the end, so some reads may come back empty.
        const std::size_t offset = gen() % (whole.size() + 16);
        // Every fourth read may be up to 393,215 bytes long; the others stay below 100, where both
        // ends often fall inside a block.
        const std::size_t n = i % 4 == 0 ? gen() % (3 << 17) : gen() % 100;
        Bytes got(n);
        std::size_t done = 0;
        ASSERT_EQ(zel_reader_pread(r, got.data(), n, offset, &done), ZEL_OK);
        const std::size_t expected = offset >= whole.size() ? 0 : std::min(n, whole.size() - offset);
        ASSERT_EQ(done, expected);
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(done),
                               whole.begin() + std::ptrdiff_t(std::min(offset, whole.size()))))
            << offset << " " << n;
    }
}

// Each vector line holds key, plain bytes and encoded file. Any run of blocks, encoded or decoded
// on its own, must equal the same run cut from the whole body, so a block's result may depend on
// its index but not on where the call began.
TEST(LibraryBlocks, EveryRangeOfTheKnownAnswersBothWays) {
    for (const auto& f : test::vector_lines("files.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const KeySetting key = test::key_from_hex(f[0]);
        Bytes padded = test::hex_bytes(f[1]);
        const Bytes coded = test::hex_bytes(f[2]);
        const Bytes body(coded.begin() + HEADER_BYTES, coded.end());
        // The blocks calls take whole blocks only, so the plain text gets the zero padding the
        // body was made with; decoding must give these zeros back.
        padded.resize(body.size(), 0);
        const std::size_t blocks = body.size() / BLOCK_BYTES;
        // A body of 3 blocks gives 4 + 3 + 2 = 9 ranges, the empty ones included.
        for (std::size_t first = 0; first < blocks; ++first)
            for (std::size_t n = 0; first + n <= blocks; ++n) {
                const std::size_t at = first * BLOCK_BYTES, bytes = n * BLOCK_BYTES;
                // The extra byte shows a write beyond the n blocks.
                Bytes out(bytes + 1, 0xAA);
                ASSERT_EQ(zel_encode_blocks(key.data(), first, padded.data() + at, n, out.data()), ZEL_OK);
                ASSERT_TRUE(std::equal(out.begin(), out.end() - 1, body.begin() + std::ptrdiff_t(at))) << first;
                ASSERT_EQ(out.back(), 0xAA);
                ASSERT_EQ(zel_decode_blocks(key.data(), first, body.data() + at, n, out.data()), ZEL_OK);
                ASSERT_TRUE(std::equal(out.begin(), out.end() - 1, padded.begin() + std::ptrdiff_t(at))) << first;
            }
    }
}

// Ranges long enough for whatever bulk path the calls take, compared with one whole encoding of 3
// MiB.
TEST(LibraryBlocks, RangesOfALargeBodyInPlaceAndNot) {
    const KeySetting key = test::key_from_hex("fedcba98765432f1");
    const Bytes plain = test::random_bytes(3 << 20, 7);
    const Bytes coded = encode_whole(key, plain);
    const Bytes body(coded.begin() + HEADER_BYTES, coded.end());
    Bytes padded = plain;
    padded.resize(body.size(), 0);
    const std::size_t blocks = body.size() / BLOCK_BYTES;
    std::mt19937_64 gen(8);
    for (int i = 0; i < 40; ++i) {
        // The first round takes the whole body. Later ones start at any block, and the + 1 lets a
        // range run up to the very end or be empty.
        const std::size_t first = i == 0 ? 0 : gen() % blocks;
        const std::size_t n = i == 0 ? blocks : gen() % (blocks - first + 1);
        const auto at = std::ptrdiff_t(first * BLOCK_BYTES), end = at + std::ptrdiff_t(n * BLOCK_BYTES);
        Bytes out(n * BLOCK_BYTES);
        ASSERT_EQ(zel_encode_blocks(key.data(), first, padded.data() + at, n, out.data()), ZEL_OK);
        ASSERT_TRUE(std::equal(out.begin(), out.end(), body.begin() + at)) << first << " " << n;
        // In place, from a start off any 8-byte boundary.
        Bytes shifted(out.size() + 3);
        // The encoded range goes in at byte 3 and is decoded over itself, so neither unaligned
        // access nor reading a block after overwriting it can go unnoticed.
        std::copy(out.begin(), out.end(), shifted.begin() + 3);
        ASSERT_EQ(zel_decode_blocks(key.data(), first, shifted.data() + 3, n, shifted.data() + 3), ZEL_OK);
        ASSERT_TRUE(std::equal(shifted.begin() + 3, shifted.end(), padded.begin() + at, padded.begin() + end));
    }
}

// The register at a far block by plain stepping, which shares nothing with the jump
// tables; and the last block the format has, against the matrix of its jump.
TEST(LibraryBlocks, FarBlocksMatchTheSteppedRegister) {
    // An all-zero input is enough: what comes out then depends only on the key register at each
    // block, which is what is being tested.
    const KeySetting key = test::key_from_hex("0011223344556677");
    const Bytes zeros(8 * BLOCK_BYTES, 0);
    constexpr std::uint64_t FAR = 3'000'001;
    KeyRegister k = first_block_key(key);
    // One step per block, so after FAR steps k is the register of block FAR.
    for (std::uint64_t i = 0; i < FAR; ++i) k = advance_key_linear(k);
    // The second start leaves exactly 8 blocks, so that run ends on the last valid index.
    for (const std::uint64_t block : {FAR, MAX_BLOCKS - 8}) {
        // Stepping to the far end would take hundreds of millions of steps, so there the start
        // comes from the jump matrix instead.
        const KeyRegister start = block == FAR ? k : apply_jump(jump_matrix(block), first_block_key(key));
        Bytes expected = zeros;
        // The kernel takes the register through a pointer, so it gets a copy of its own.
        KeyRegister running = start;
        REFERENCE_KERNEL.encode(expected.data(), 8, &running);
        Bytes out(zeros.size());
        ASSERT_EQ(zel_encode_blocks(key.data(), block, zeros.data(), 8, out.data()), ZEL_OK);
        EXPECT_EQ(out, expected) << block;
    }
}

TEST(LibraryBlocks, Refusals) {
    const KeySetting key = test::key_from_hex("0011223344556677");
    Bytes buffer(64, 1);
    std::uint8_t* p = buffer.data();
    // The fields after the label are the arguments of a blocks call in their order, then the
    // status expected of both directions.
    struct Case {
        const char* what;
        const std::uint8_t* key;
        std::uint64_t first;
        const void* in;
        std::size_t n;
        void* out;
        int status;
    };
    // Input and output may be the same or fully apart, but not partly shared: 4 blocks are 32
    // bytes, so p + 8 overlaps and p + 32 just does not. In the last row first + n wraps to 0 in
    // 64 bits, so a check on the plain sum would let it through.
    const Case cases[] = {
        {"null key", nullptr, 0, p, 1, p + 16, ZEL_REFUSED},
        {"null in", key.data(), 0, nullptr, 1, p, ZEL_REFUSED},
        {"null out", key.data(), 0, p, 1, nullptr, ZEL_REFUSED},
        {"nothing, null buffers", key.data(), 0, nullptr, 0, nullptr, ZEL_OK},
        {"in place", key.data(), 5, p, 4, p, ZEL_OK},
        {"overlap ahead", key.data(), 0, p, 4, p + 8, ZEL_REFUSED},
        {"overlap behind", key.data(), 0, p + 8, 4, p, ZEL_REFUSED},
        {"just apart", key.data(), 0, p, 4, p + 32, ZEL_OK},
        {"the last block", key.data(), MAX_BLOCKS - 1, p, 1, p + 16, ZEL_OK},
        {"past the last block", key.data(), MAX_BLOCKS, p, 1, p + 16, ZEL_REFUSED},
        {"running past it", key.data(), MAX_BLOCKS - 1, p, 2, p + 16, ZEL_REFUSED},
        {"far past it", key.data(), ~std::uint64_t(0), p, 1, p + 16, ZEL_REFUSED},
    };
    // Accepted rows write into the shared buffer, so later rows see changed bytes; only the
    // statuses are compared.
    for (const Case& c : cases) {
        EXPECT_EQ(zel_encode_blocks(c.key, c.first, c.in, c.n, c.out), c.status) << c.what;
        EXPECT_EQ(zel_decode_blocks(c.key, c.first, c.in, c.n, c.out), c.status) << c.what;
    }
}

// The two readers are mirror views: one opens an encoded file and yields plain bytes, the other
// opens a plain file and yields the encoded file, header included.
TEST(LibraryReaders, KnownAnswersAtEveryOffsetAndLength) {
    test::TempDir dir;
    for (const auto& f : test::vector_lines("files.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const KeySetting key = test::key_from_hex(f[0]);
        const Bytes plain = test::hex_bytes(f[1]), coded = test::hex_bytes(f[2]);
        write_file(dir / "plain", as_string(plain));
        write_file(dir / "coded", as_string(coded));
        // Declared inside the loop, so both are closed before the next vector writes the same two
        // files.
        Reader decoded, encoding;
        ASSERT_EQ(zel_reader_open((dir / "coded").c_str(), key.data(), &decoded.r), ZEL_OK);
        // Up to 20 bytes from every offset: enough to cover a whole block with a partial one on
        // each side.
        expect_every_slice(decoded.r, plain, 20);
        ASSERT_EQ(zel_encoding_reader_open((dir / "plain").c_str(), key.data(), &encoding.r), ZEL_OK);
        expect_every_slice(encoding.r, coded, 20);
    }
}

TEST(LibraryReaders, LargeFilesMatchTheWholeEncoding) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("8899aabbccddeeff");
    // These sizes leave 3, 1 and 0 bytes after the last whole block, so both padded and unpadded
    // ends are read.
    for (const std::size_t size : {std::size_t(1 << 20) + 3, std::size_t(777'777), std::size_t(40'000)}) {
        SCOPED_TRACE(size);
        const Bytes plain = test::random_bytes(size, size);
        const Bytes coded = encode_whole(key, plain);
        write_file(dir / "plain", as_string(plain));
        write_file(dir / "coded", as_string(coded));
        Reader decoded, encoding;
        ASSERT_EQ(zel_reader_open((dir / "coded").c_str(), key.data(), &decoded.r), ZEL_OK);
        expect_random_slices(decoded.r, plain, size, 300);
        ASSERT_EQ(zel_encoding_reader_open((dir / "plain").c_str(), key.data(), &encoding.r), ZEL_OK);
        expect_random_slices(encoding.r, coded, size + 1, 300);
        // The whole view in one read.
        Bytes all(coded.size() + 10);
        std::size_t got = 0;
        // Asks for 10 bytes more than there are; the count must stop at the end of the view.
        ASSERT_EQ(zel_reader_pread(encoding.r, all.data(), all.size(), 0, &got), ZEL_OK);
        ASSERT_EQ(got, coded.size());
        EXPECT_TRUE(std::equal(coded.begin(), coded.end(), all.begin()));
    }
}

// A sparse encoding of the largest plain size: its last bytes through the reader are
// those of the blocks call at the same indices, and its far blocks are reached as fast
// as the first (no whole decode behind a read).
TEST(LibraryReaders, TheLastBlocksOfTheLongestFile) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("0011223344556677");
    const std::string path = dir / "huge";
    {
        // Only the header is written. The body is a hole that reads as zeros, so the file takes
        // hardly any disk space.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::uint8_t header[4];
        store32_le(header, std::uint32_t(MAX_PLAIN_SIZE));
        ASSERT_EQ(write(fd, header, 4), 4);
        // The result is kept so that the descriptor is closed before a skip leaves the test.
        const bool sized = ftruncate(fd, off_t(HEADER_BYTES + MAX_BODY_BYTES)) == 0;
        close(fd);
        if (!sized) GTEST_SKIP() << "this file system cannot hold a sparse file of 4 GiB";
    }
    Reader r;
    ASSERT_EQ(zel_reader_open(path.c_str(), key.data(), &r.r), ZEL_OK);
    ASSERT_EQ(zel_reader_size(r.r), MAX_PLAIN_SIZE);
    const Bytes zeros(4 * BLOCK_BYTES, 0);
    Bytes tail(zeros.size());
    // The hole makes the last 4 encoded blocks all zero, so decoding zeros at the same indices
    // gives the expected tail.
    ASSERT_EQ(zel_decode_blocks(key.data(), MAX_BLOCKS - 4, zeros.data(), 4, tail.data()), ZEL_OK);
    // The plain bytes end 1 byte into the last block: 3 blocks and 1 byte of it.
    const std::uint64_t from = (MAX_BLOCKS - 4) * BLOCK_BYTES;
    Bytes got(64, 0xAA);
    std::size_t n = 0;
    // Asks for 64 bytes where at most 32 remain; the cut must come at the plain size, before the
    // padding of the last block.
    ASSERT_EQ(zel_reader_pread(r.r, got.data(), got.size(), from, &n), ZEL_OK);
    ASSERT_EQ(n, MAX_PLAIN_SIZE - from);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(n), tail.begin()));
    // Starts inside a block and stops at its end: bytes 3 to 7.
    ASSERT_EQ(zel_reader_pread(r.r, got.data(), 5, from + 3, &n), ZEL_OK);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5, tail.begin() + 3));
}

TEST(LibraryReaders, RefusalsAtTheOpen) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("0011223344556677");
    const Bytes good = encode_whole(key, test::random_bytes(100, 1));
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes bad_header = good;
    bad_header[0] = 95;  // 95 plain bytes cannot sit in a 104-byte body
    // The good file is 108 bytes: 4 of header and 104 of body for 100 plain bytes. Each row breaks
    // the match between the size in the header and the length of the file.
    const Case malformed[] = {
        {"empty", {}},
        {"a header alone", Bytes(good.begin(), good.begin() + 4)},
        {"a block short", Bytes(good.begin(), good.end() - 8)},
        {"a byte short", Bytes(good.begin(), good.end() - 1)},
        {"a wrong size", bad_header},
    };
    for (const Case& c : malformed) {
        write_file(dir / "bad", as_string(c.bytes));
        zel_reader* r = nullptr;
        EXPECT_EQ(zel_reader_open((dir / "bad").c_str(), key.data(), &r), ZEL_REFUSED) << c.what;
        EXPECT_EQ(r, nullptr) << c.what;
    }
    // Shared by the refused opens below and checked once after them: none may store a handle.
    zel_reader* r = nullptr;
    EXPECT_EQ(zel_reader_open((dir / "missing").c_str(), key.data(), &r), ZEL_CANNOT_OPEN);
    EXPECT_EQ(zel_encoding_reader_open((dir / "missing").c_str(), key.data(), &r), ZEL_CANNOT_OPEN);
    // On Linux a directory can be opened read-only, so a successful open() alone must not count.
    EXPECT_EQ(zel_reader_open(dir.path().c_str(), key.data(), &r), ZEL_CANNOT_OPEN);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Nobody holds the other end, so an ordinary blocking open would hang here instead of
    // returning a status.
    EXPECT_EQ(zel_encoding_reader_open((dir / "fifo").c_str(), key.data(), &r), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_open(nullptr, key.data(), &r), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_open((dir / "bad").c_str(), nullptr, &r), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_open((dir / "bad").c_str(), key.data(), nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_open_fd(-1, key.data(), &r), ZEL_CANNOT_OPEN);
    EXPECT_EQ(r, nullptr);
    write_file(dir / "good", as_string(good));
    // A valid descriptor that cannot be read must be turned down at the open, not at the first
    // read.
    const int write_only = open((dir / "good").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    EXPECT_EQ(zel_reader_open_fd(write_only, key.data(), &r), ZEL_CANNOT_OPEN);
    close(write_only);

    Reader ok;
    ASSERT_EQ(zel_reader_open((dir / "good").c_str(), key.data(), &ok.r), ZEL_OK);
    std::size_t got = 0;
    std::uint8_t byte;
    EXPECT_EQ(zel_reader_pread(nullptr, &byte, 1, 0, &got), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_pread(ok.r, &byte, 1, 0, nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_reader_pread(ok.r, nullptr, 1, 0, &got), ZEL_REFUSED);
    // A null buffer is accepted only when nothing is to be stored in it.
    EXPECT_EQ(zel_reader_pread(ok.r, nullptr, 0, 0, &got), ZEL_OK);
    EXPECT_EQ(zel_reader_size(nullptr), 0u);
    zel_reader_close(nullptr);
    // A file cut short after the open: a read past its new end fails, none before it.
    ASSERT_EQ(truncate((dir / "good").c_str(), 20), 0);
    // The 20 bytes left are the header and 2 blocks; byte 3 lies in the first of them.
    EXPECT_EQ(zel_reader_pread(ok.r, &byte, 1, 3, &got), ZEL_OK);
    // Byte 90 lies in block 11, at file bytes 92 to 99, which are gone. The size taken at the open
    // still covers it, so this is a failure and not an empty read.
    EXPECT_EQ(zel_reader_pread(ok.r, &byte, 1, 90, &got), ZEL_PASS_FAILED);
    // The read before left a 1 here, so the failing call must have reset it.
    EXPECT_EQ(got, 0u);
}

// The reader keeps its own duplicate: the caller's descriptor may close at once, its
// offset never moves, and closing the reader leaves the caller's descriptor open.
TEST(LibraryReaders, DescriptorsStayTheCallers) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("0123456789abcdef");
    const Bytes plain = test::random_bytes(50'000, 3);
    const Bytes coded = encode_whole(key, plain);
    write_file(dir / "plain", as_string(plain));
    write_file(dir / "coded", as_string(coded));
    {
        const int fd = open((dir / "coded").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Reader r;
        ASSERT_EQ(zel_reader_open_fd(fd, key.data(), &r.r), ZEL_OK);
        // Closed before the first read, so every read below depends on the reader's own duplicate.
        ASSERT_EQ(close(fd), 0);
        expect_random_slices(r.r, plain, 1, 50);
    }
    const int fd = open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Duplicated descriptors share one file offset, so a reader that used read() or lseek() would
    // move this one away from 1234.
    ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
    // A bare handle, because it has to be closed before the checks on the descriptor.
    zel_reader* r = nullptr;
    ASSERT_EQ(zel_encoding_reader_open_fd(fd, key.data(), &r), ZEL_OK);
    expect_random_slices(r, coded, 2, 50);
    zel_reader_close(r);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1234);
    std::uint8_t byte = 0;
    // Shows that the descriptor is still open and still stands at byte 1234.
    EXPECT_EQ(read(fd, &byte, 1), 1);
    EXPECT_EQ(byte, plain[1234]);
    close(fd);
}

// Four threads read through each of the two handles at once, with no lock around the calls.
TEST(LibraryReaders, ManyThreadsShareOneReader) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("13579bdf02468ace");
    const Bytes plain = test::random_bytes(600'001, 11);
    const Bytes coded = encode_whole(key, plain);
    write_file(dir / "plain", as_string(plain));
    write_file(dir / "coded", as_string(coded));
    Reader decoded, encoding;
    ASSERT_EQ(zel_reader_open((dir / "coded").c_str(), key.data(), &decoded.r), ZEL_OK);
    ASSERT_EQ(zel_encoding_reader_open((dir / "plain").c_str(), key.data(), &encoding.r), ZEL_OK);
    constexpr int THREADS = 8;
    // One slot per thread, so the counts need no lock; they are read only after the joins.
    int wrong[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            std::mt19937_64 gen{std::uint64_t(t)};
            const bool encoded = t % 2 == 1;
            zel_reader* r = encoded ? encoding.r : decoded.r;
            const Bytes& whole = encoded ? coded : plain;
            Bytes got(70'000);
            for (int i = 0; i < 200; ++i) {
                // The offset stays below the size, so the subtraction in the check cannot wrap.
                const std::size_t offset = gen() % whole.size(), n = gen() % got.size();
                std::size_t done = 0;
                // The order matters: the bytes are compared only once the count is known to be
                // right, which keeps both ranges inside their vectors.
                if (zel_reader_pread(r, got.data(), n, offset, &done) != ZEL_OK ||
                    done != std::min(n, whole.size() - offset) ||
                    !std::equal(got.begin(), got.begin() + std::ptrdiff_t(done),
                                whole.begin() + std::ptrdiff_t(offset)))
                    ++wrong[t];
            }
        });
    // All threads must be done before the counts are read and before the readers close at the end
    // of the test.
    for (auto& t : threads) t.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zel
