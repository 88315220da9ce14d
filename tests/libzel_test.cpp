// The C library: known answers through the buffer and file calls, every status, the
// same bytes whatever the cut or the thread count, and calls from several threads at
// once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "filecodec/buffer_pass.h"
#include "filecodec/format.h"
#include "tests/pass_runner.h"
#include "tests/reference_encoding.h"
#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "zel/zel.h"

namespace zel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::as_string;
using test::read_file;
using test::write_file;

// The key of the cases that bring none of their own. ManyThreadsAtOnce in the buffer tests copies
// it and overwrites byte 0 with the caller's number, so caller 0 works with exactly these bytes.
const std::uint8_t KEY[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// Sizes the output to exactly what zel_encoded_size announces, so ZEL_OK also shows that the call
// needs no spare room. For 9 plain bytes that is 4 of header and 16 of body. The checks are EXPECT
// because gtest's ASSERT macros return without a value and so cannot stand in a function that
// returns one.
Bytes encode_with_library(const std::uint8_t* key, const Bytes& plain) {
    Bytes out(std::size_t(zel_encoded_size(plain.size())));
    std::size_t size = 0;
    EXPECT_EQ(zel_encode_buffer(key, plain.data(), plain.size(), out.data(), out.size(), &size), ZEL_OK);
    EXPECT_EQ(size, out.size());
    return out;
}

// Takes the plain size from the encoding itself before making room, as a caller of the C interface
// would. No key is needed for that step: the size is in the header, and the length of the body
// only has to agree with it. plain_size starts at 0 so that the allocation has a defined length
// even when the first check fails.
Bytes decode_with_library(const std::uint8_t* key, const Bytes& coded) {
    std::uint64_t plain_size = 0;
    EXPECT_EQ(zel_decoded_size(coded.data(), coded.size(), &plain_size), ZEL_OK);
    Bytes out(static_cast<std::size_t>(plain_size));
    std::size_t size = 0;
    EXPECT_EQ(zel_decode_buffer(key, coded.data(), coded.size(), out.data(), out.size(), &size), ZEL_OK);
    EXPECT_EQ(size, plain_size);
    return out;
}

// Each line of the vector file holds a key, the plain bytes and their encoding, all in hex. Both
// directions are compared with the stored bytes and not only with each other, because a mistake
// made alike in encoder and decoder would survive a round trip.
TEST(LibraryBuffers, KnownAnswersBothWays) {
    for (const auto& f : test::vector_lines("files.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const KeySetting key = test::key_from_hex(f[0]);
        const Bytes plain = test::hex_bytes(f[1]), coded = test::hex_bytes(f[2]);
        EXPECT_EQ(zel_encoded_size(plain.size()), coded.size());
        EXPECT_EQ(encode_with_library(key.data(), plain), coded);
        EXPECT_EQ(decode_with_library(key.data(), coded), plain);
    }
}

// Calls encode_buffer and decode_buffer directly, since the C calls take neither a thread count
// nor a chunk size. The expected bytes come from the reference encoding, computed once per size,
// so all the tunings of a size are held to the same answer.
TEST(LibraryBuffers, SameBytesWhateverTheCutOrThreads) {
    const KeySetting key = test::key_from_hex("fedcba98765432f1");
    struct Tuning {
        unsigned threads;
        std::uint64_t chunk_blocks;
    };
    // The last two chunk sizes are chosen against the data sizes below. 4097 plain bytes make 512
    // whole blocks and one byte, so 513 blocks with padding: a chunk of 512 leaves the last block
    // alone in a second chunk, and a chunk of 513 ends exactly with it. 8 * 513 * 3 bytes fill
    // 1539 blocks and need one more for padding alone, which puts a cut of 513 right before the
    // padding block.
    constexpr Tuning TUNINGS[] = {{1, 0}, {2, 1}, {3, 7}, {8, 512}, {15, 513}, {0, 0}};
    // Chunk edges at, before and past the last block, and sizes on either side of a
    // whole number of blocks.
    for (const std::size_t size : {std::size_t(0), std::size_t(7), std::size_t(8), std::size_t(4097),
                                   std::size_t(8 * 513 * 3), std::size_t(8 * 513 * 3 + 5), std::size_t(70001)}) {
        const Bytes plain = test::random_bytes(size, size);
        const Bytes expected = test::reference_encoding(plain, key);
        for (const Tuning& t : TUNINGS) {
            SCOPED_TRACE("size " + std::to_string(size) + " threads " + std::to_string(t.threads) + " chunk " +
                         std::to_string(t.chunk_blocks));
            PassOptions options;
            options.threads = t.threads;
            options.chunk_blocks = t.chunk_blocks;
            // The fill makes a block that no chunk wrote stand out. With a buffer of zeros, a
            // skipped stretch could only be told from a written one by luck of the data.
            Bytes coded(expected.size(), 0xAA);
            encode_buffer(key, plain.data(), plain.size(), coded.data(), options);
            EXPECT_EQ(coded, expected);
            // One byte past the plain size shows the decoder writes nothing beyond it.
            Bytes back(size + 1, 0xAA);
            // The third argument is the plain size, not the length of the encoding that
            // zel_decode_buffer takes. The input is the reference's encoding and not `coded`, so a
            // fault in the encoder cannot spill over into the decoder's result.
            decode_buffer(key, expected.data(), size, back.data(), options);
            EXPECT_EQ(Bytes(back.begin(), back.end() - 1), plain);
            EXPECT_EQ(back.back(), 0xAA);
        }
    }
}

// Ties the file calls to the buffer calls at a size that is not a multiple of 8: 9,000,003 bytes
// are 1,125,000 blocks and 3 bytes, so the last block carries 5 bytes of padding and the encoding
// is 9,000,012 bytes long.
TEST(LibraryBuffers, LargeBufferMatchesTheFilePass) {
    // Large enough that the default cut gives many chunks on many threads.
    const Bytes plain = test::random_bytes(9'000'003, 11);
    test::TempDir dir;
    write_file(dir / "plain", as_string(plain));
    // An ASSERT, because without the coded file the comparison below would have nothing to compare
    // with.
    ASSERT_EQ(zel_encode_file((dir / "plain").c_str(), (dir / "coded").c_str(), KEY, nullptr, nullptr), ZEL_OK);
    const Bytes coded = encode_with_library(KEY, plain);
    EXPECT_EQ(as_string(coded), read_file(dir / "coded"));
    EXPECT_EQ(decode_with_library(KEY, coded), plain);
}

// Goes through the statuses of the encoding and then of the decoding call. `out` is filled with
// 0xAA ahead of each group and compared with that fill after it, so one check covers all the
// failing calls of the group: none of them may write a byte.
TEST(LibraryBuffers, Statuses) {
    const Bytes plain = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes coded = encode_with_library(KEY, plain);  // 4 + 16 bytes
    Bytes out(64, 0xAA);
    std::size_t size = 0;

    // Encoding.
    EXPECT_EQ(zel_encode_buffer(nullptr, plain.data(), plain.size(), out.data(), out.size(), &size), ZEL_REFUSED);
    EXPECT_EQ(zel_encode_buffer(KEY, plain.data(), plain.size(), out.data(), out.size(), nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_encode_buffer(KEY, nullptr, 1, out.data(), out.size(), &size), ZEL_REFUSED);
    // A null output is refused only when it comes with a capacity. The same null with capacity 0
    // is allowed further down, where it asks for the size needed.
    EXPECT_EQ(zel_encode_buffer(KEY, plain.data(), plain.size(), nullptr, out.size(), &size), ZEL_REFUSED);
    // Too large for the format: refused before the bytes are looked at.
    // The largest size leaves one byte of padding.
    EXPECT_EQ(zel_encoded_size(ZEL_MAX_PLAIN_SIZE), ZEL_MAX_PLAIN_SIZE + 5ull);
    // 0 can serve as the answer for a size the format cannot hold, because no real encoding is
    // that short: even empty input takes 12 bytes.
    EXPECT_EQ(zel_encoded_size(ZEL_MAX_PLAIN_SIZE + 1ull), 0u);
    if (sizeof(std::size_t) > 4) {
        EXPECT_EQ(
            zel_encode_buffer(KEY, plain.data(), std::size_t(ZEL_MAX_PLAIN_SIZE) + 1, out.data(), out.size(), &size),
            ZEL_REFUSED);
    }
    // Cleared so that the 20 found after the next call must have been stored by that call. The
    // capacity passed is 19, one byte short, and the status comes with the full size needed, so
    // that a caller can allocate and try again.
    size = 0;
    EXPECT_EQ(zel_encode_buffer(KEY, plain.data(), plain.size(), out.data(), coded.size() - 1, &size),
              ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, coded.size());
    // Null with capacity 0 is how a caller asks for the size without having a buffer. It must end
    // in ZEL_BUFFER_TOO_SMALL like any short buffer, not in the refusal given to a null that
    // claims to have room.
    EXPECT_EQ(zel_encode_buffer(KEY, plain.data(), plain.size(), nullptr, 0, &size), ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, Bytes(64, 0xAA));
    // Empty input still gets a whole block of padding: 4 bytes of header and 8 of body fill the 12
    // exactly. This is the first call here that succeeds with `out`, so it comes after the check
    // of the fill.
    EXPECT_EQ(zel_encode_buffer(KEY, nullptr, 0, out.data(), 12, &size), ZEL_OK);
    EXPECT_EQ(size, 12u);
    // The encoding of the empty input has overwritten the first 12 bytes, so the fill is renewed
    // for the check that ends the decoding group.
    out.assign(64, 0xAA);

    // Decoding: the shape rule, then the room for the result.
    std::uint64_t plain_size = 0;
    EXPECT_EQ(zel_decoded_size(coded.data(), coded.size(), &plain_size), ZEL_OK);
    EXPECT_EQ(plain_size, plain.size());
    // `header` is the plain size written into the first four bytes and `length` is what the call
    // is told the encoding measures. The two are set apart so that each can contradict the other.
    struct Shape {
        const char* what;
        std::uint32_t header;
        std::size_t length;
    };
    // The rule is a body of whole blocks with 1 to 8 bytes of padding. Header 9 needs 16 bytes of
    // body, and length 21 gives 17. Header 16 with 16 bytes of body leaves no padding; it would
    // need 24. Header 7 with 16 bytes leaves 9; it needs 8. Header 0xFFFFFFFF also catches
    // rounding done in 32 bits, where adding 1 wraps to 0.
    const Shape BAD_SHAPES[] = {
        {"shorter than a header", 0, 3},        {"no block", 0, 4},     {"less than a block", 0, 11},
        {"body not whole blocks", 9, 21},       {"no padding", 16, 20}, {"more than a block of padding", 7, 20},
        {"size past the body", 0xFFFFFFFF, 20},
    };
    for (const Shape& s : BAD_SHAPES) {
        SCOPED_TRACE(s.what);
        // At least 4 bytes are allocated even for the case of length 3, because store32_le writes
        // a whole header. The calls are still told the shorter length.
        Bytes bad(s.length < 4 ? 4 : s.length, 0);
        store32_le(bad.data(), s.header);
        EXPECT_EQ(zel_decoded_size(bad.data(), s.length, &plain_size), ZEL_REFUSED);
        EXPECT_EQ(zel_decode_buffer(KEY, bad.data(), s.length, out.data(), out.size(), &size), ZEL_REFUSED);
    }
    EXPECT_EQ(zel_decoded_size(nullptr, coded.size(), &plain_size), ZEL_REFUSED);
    EXPECT_EQ(zel_decode_buffer(nullptr, coded.data(), coded.size(), out.data(), out.size(), &size), ZEL_REFUSED);
    EXPECT_EQ(zel_decode_buffer(KEY, nullptr, coded.size(), out.data(), out.size(), &size), ZEL_REFUSED);
    EXPECT_EQ(zel_decode_buffer(KEY, coded.data(), coded.size(), out.data(), out.size(), nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_decode_buffer(KEY, coded.data(), coded.size(), nullptr, out.size(), &size), ZEL_REFUSED);
    // Cleared for the same reason as in the encoding group: the 9 checked below has to come from
    // the call that was given room for only 8.
    size = 0;
    EXPECT_EQ(zel_decode_buffer(KEY, coded.data(), coded.size(), out.data(), plain.size() - 1, &size),
              ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, plain.size());
    EXPECT_EQ(out, Bytes(64, 0xAA));
}

// The expected encodings are made one after another before any thread starts. Each caller has its
// own key and its own length, so state shared between concurrent calls would show up as wrong
// bytes instead of happening to agree.
TEST(LibraryBuffers, ManyThreadsAtOnce) {
    // Each caller spreads its own work over the cores too.
    constexpr int CALLERS = 8;
    std::vector<Bytes> plains, expected;
    for (int i = 0; i < CALLERS; ++i) {
        plains.push_back(test::random_bytes(std::size_t(300'000 + 4099 * i), std::uint64_t(i)));
        KeySetting key;
        std::memcpy(key.data(), KEY, 8);
        key[0] = std::uint8_t(i);
        expected.push_back(encode_with_library(key.data(), plains.back()));
    }
    // One counter for each caller. Thread i writes only to wrong[i] and the test reads the
    // counters after the joins, so they need neither a lock nor atomics. A round can add two, one
    // for each direction, because the decoder is fed the bytes this round's encoder made.
    int wrong[CALLERS] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
        callers.emplace_back([&, i] {
            std::uint8_t key[8];
            std::memcpy(key, KEY, 8);
            key[0] = std::uint8_t(i);
            for (int round = 0; round < 5; ++round) {
                Bytes coded(expected[i].size()), back(plains[i].size());
                std::size_t size = 0;
                if (zel_encode_buffer(key, plains[i].data(), plains[i].size(), coded.data(), coded.size(), &size) !=
                        ZEL_OK ||
                    coded != expected[i])
                    ++wrong[i];
                if (zel_decode_buffer(key, coded.data(), coded.size(), back.data(), back.size(), &size) != ZEL_OK ||
                    back != plains[i])
                    ++wrong[i];
            }
        });
    // The threads hold references to the vectors and counters of this test, so all of them must be
    // joined before the counters are read and before those objects go out of scope.
    for (auto& t : callers) t.join();
    for (int i = 0; i < CALLERS; ++i) EXPECT_EQ(wrong[i], 0) << "caller " << i;
}

struct Percents {
    std::vector<unsigned> seen;
};

// `context` must point to a Percents that outlives the file call. The vector is appended to
// without a lock, so this recorder relies on the reports of one call coming one at a time.
void record_percent(void* context, unsigned percent) { static_cast<Percents*>(context)->seen.push_back(percent); }

// The same four file names serve every line of the vectors. An output that is shorter than the one
// left by the line before must therefore replace it completely; an old tail would make the
// comparison fail.
TEST(LibraryFiles, KnownAnswersBothWays) {
    test::TempDir dir;
    for (const auto& f : test::vector_lines("files.txt")) {
        SCOPED_TRACE(f[0] + " " + f[1]);
        const KeySetting key = test::key_from_hex(f[0]);
        write_file(dir / "plain", as_string(test::hex_bytes(f[1])));
        write_file(dir / "coded", as_string(test::hex_bytes(f[2])));
        ASSERT_EQ(zel_encode_file((dir / "plain").c_str(), (dir / "out").c_str(), key.data(), nullptr, nullptr),
                  ZEL_OK);
        EXPECT_EQ(read_file(dir / "out"), as_string(test::hex_bytes(f[2])));
        ASSERT_EQ(zel_decode_file((dir / "coded").c_str(), (dir / "back").c_str(), key.data(), nullptr, nullptr),
                  ZEL_OK);
        EXPECT_EQ(read_file(dir / "back"), as_string(test::hex_bytes(f[1])));
    }
}

// What is required is a first report of 0, a last one of 100, at least one between them and a
// strict rise. Figures may be skipped: 0, 40, 100 would pass, while 0, 40, 40, 100 would not.
TEST(LibraryFiles, ProgressRisesOnceThroughEachFigureToAHundred) {
    test::TempDir dir;
    write_file(dir / "plain", as_string(test::random_bytes(1'000'000, 3)));
    // Encoding has to come first, because the decoding round reads the `coded` file that the first
    // round wrote.
    for (const bool encoding : {true, false}) {
        Percents p;
        const int status =
            encoding ? zel_encode_file((dir / "plain").c_str(), (dir / "coded").c_str(), KEY, record_percent, &p)
                     : zel_decode_file((dir / "coded").c_str(), (dir / "back").c_str(), KEY, record_percent, &p);
        ASSERT_EQ(status, ZEL_OK);
        ASSERT_GE(p.seen.size(), 3u);
        EXPECT_EQ(p.seen.front(), 0u);
        EXPECT_EQ(p.seen.back(), 100u);
        for (std::size_t i = 1; i < p.seen.size(); ++i) EXPECT_LT(p.seen[i - 1], p.seen[i]);
    }
    EXPECT_EQ(read_file(dir / "back"), read_file(dir / "plain"));
}

// The callers share one folder but no file: the caller's number is part of each name. Statuses are
// stored per caller and the files are read only after the joins, where they are compared with what
// the buffer call gives for the same bytes.
TEST(LibraryFiles, ManyThreadsAtOnce) {
    constexpr int CALLERS = 6;
    test::TempDir dir;
    std::vector<Bytes> plains;
    for (int i = 0; i < CALLERS; ++i) {
        plains.push_back(test::random_bytes(std::size_t(700'000 + 999 * i), std::uint64_t(40 + i)));
        write_file(dir / ("plain" + std::to_string(i)), as_string(plains.back()));
    }
    int status[CALLERS][2] = {};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i)
        callers.emplace_back([&, i] {
            const std::string n = std::to_string(i);
            status[i][0] =
                zel_encode_file((dir / ("plain" + n)).c_str(), (dir / ("coded" + n)).c_str(), KEY, nullptr, nullptr);
            status[i][1] =
                zel_decode_file((dir / ("coded" + n)).c_str(), (dir / ("back" + n)).c_str(), KEY, nullptr, nullptr);
        });
    for (auto& t : callers) t.join();
    for (int i = 0; i < CALLERS; ++i) {
        SCOPED_TRACE("caller " + std::to_string(i));
        EXPECT_EQ(status[i][0], ZEL_OK);
        EXPECT_EQ(status[i][1], ZEL_OK);
        EXPECT_EQ(read_file(dir / ("coded" + std::to_string(i))), as_string(encode_with_library(KEY, plains[i])));
        EXPECT_EQ(read_file(dir / ("back" + std::to_string(i))), as_string(plains[i]));
    }
}

// Most cases name the existing file `kept` as their output. It must still hold its text after each
// of them, which shows that a bad input is found before the output is replaced or emptied.
TEST(LibraryFiles, StatusesAndUntouchedOutputs) {
    test::TempDir dir;
    write_file(dir / "plain", "some plain bytes");
    // 13 bytes leave a body of 9 after the header, which is not a whole number of blocks, so the
    // file is malformed whatever size its header claims.
    write_file(dir / "bad", std::string(13, 'x'));
    write_file(dir / "kept", "kept");
    // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait for a
    // writer, so a call that opened it that way would hang the test instead of returning a status.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // An output that leads back to the input would destroy the plain bytes as soon as it was
    // emptied. The paths differ here, so comparing names would not be enough to notice it.
    ASSERT_EQ(symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
    struct Case {
        const char* what;
        bool encoding;
        std::string in, out;
        int status;
    };
    std::vector<Case> cases = {
        {"missing input", true, dir / "missing", dir / "kept", ZEL_CANNOT_OPEN},
        {"folder as input", true, dir.path(), dir / "kept", ZEL_CANNOT_OPEN},
        {"output in a missing folder", true, dir / "plain", dir / "no/such", ZEL_CANNOT_OPEN},
        {"output is the input by a link", true, dir / "plain", dir / "link", ZEL_CANNOT_OPEN},
        {"FIFO as input", true, dir / "fifo", dir / "kept", ZEL_REFUSED},
        {"malformed encoding", false, dir / "bad", dir / "kept", ZEL_REFUSED},
    };
    // A full device of the test's own (the kernel's always-full one, 1:7), never the
    // system's node.
    if (mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        cases.push_back({"full device", true, dir / "plain", dir / "full", ZEL_PASS_FAILED});
    else
        std::printf("the full device case is left out: no device node of our own here (%s)\n", std::strerror(errno));
    // Both files are checked after every case and not once at the end, so that a damaged file is
    // reported under the case that damaged it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = c.encoding ? zel_encode_file(c.in.c_str(), c.out.c_str(), KEY, nullptr, nullptr)
                                      : zel_decode_file(c.in.c_str(), c.out.c_str(), KEY, nullptr, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(read_file(dir / "kept"), "kept");
        EXPECT_EQ(read_file(dir / "plain"), "some plain bytes");
    }
    EXPECT_EQ(zel_encode_file(nullptr, (dir / "out").c_str(), KEY, nullptr, nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_encode_file((dir / "plain").c_str(), nullptr, KEY, nullptr, nullptr), ZEL_REFUSED);
    EXPECT_EQ(zel_decode_file((dir / "plain").c_str(), (dir / "out").c_str(), nullptr, nullptr, nullptr), ZEL_REFUSED);
    // `out` was the output path in two of the refused calls. It must not exist at all; an empty
    // file left behind would fail this check too.
    EXPECT_FALSE(read_file(dir / "out").has_value());
}

// A library must not change signal handling that belongs to its host program. The handlers and the
// mask are read before and after one successful file call, and what is compared is the handler and
// the mask bit of each of the three signals.
TEST(LibraryFiles, LeavesSignalHandlersAndMaskAlone) {
    struct sigaction before[3]{}, after[3]{};
    constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGPIPE};
    // With a null new action, sigaction only reports the current one. The same holds for
    // pthread_sigmask with a null set, whose first argument then has no effect.
    for (int i = 0; i < 3; ++i) sigaction(SIGNALS[i], nullptr, &before[i]);
    sigset_t mask_before, mask_after;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);
    test::TempDir dir;
    write_file(dir / "plain", "x");
    ASSERT_EQ(zel_encode_file((dir / "plain").c_str(), (dir / "coded").c_str(), KEY, nullptr, nullptr), ZEL_OK);
    for (int i = 0; i < 3; ++i) {
        sigaction(SIGNALS[i], nullptr, &after[i]);
        EXPECT_EQ(before[i].sa_handler, after[i].sa_handler) << SIGNALS[i];
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_after);
    for (const int sig : SIGNALS) EXPECT_EQ(sigismember(&mask_before, sig), sigismember(&mask_after, sig));
}

// Feeds `data` to a stream in pieces of the given sizes, cycling; all that comes out.
Bytes run_stream(zel_stream* stream, const Bytes& data, const std::vector<std::size_t>& pieces) {
    Bytes out;
    std::size_t at = 0;
    // Empty data skips the loop, so the stream goes straight to its finish, which then has to
    // deliver whatever is due, the header of an empty encoding included.
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        // An update can owe more than it is given: up to 7 bytes held back from earlier pieces may
        // complete a block, and the 4-byte header may still be due. That is at most n + 11 bytes,
        // so n + 12 always suffices. Ten first bytes, for example, give 12 bytes of output and
        // leave 2 held.
        Bytes room(n + 12);
        std::size_t size = 0;
        EXPECT_EQ(zel_stream_update(stream, data.data() + at, n, room.data(), room.size(), &size), ZEL_OK);
        out.insert(out.end(), room.begin(), room.begin() + std::ptrdiff_t(size));
        at += n;
    }
    Bytes room(12);
    std::size_t size = 0;
    EXPECT_EQ(zel_stream_finish(stream, room.data(), room.size(), &size), ZEL_OK);
    out.insert(out.end(), room.begin(), room.begin() + std::ptrdiff_t(size));
    // The stream is used up here: callers hand it over and must not touch or free it afterwards.
    zel_stream_free(stream);
    return out;
}

// The whole plain size has to be announced when the stream is made, since it goes into the header,
// and the header leaves before the data has all been seen.
Bytes stream_encode(const std::uint8_t* key, const Bytes& plain, const std::vector<std::size_t>& pieces) {
    zel_stream* s = nullptr;
    EXPECT_EQ(zel_encoder_new(key, plain.size(), &s), ZEL_OK);
    return run_stream(s, plain, pieces);
}

// No size is given here: the decoder learns it from the header, which may itself arrive spread
// over several pieces.
Bytes stream_decode(const std::uint8_t* key, const Bytes& coded, const std::vector<std::size_t>& pieces) {
    zel_stream* s = nullptr;
    EXPECT_EQ(zel_decoder_new(key, &s), ZEL_OK);
    return run_stream(s, coded, pieces);
}

// Pieces that split the header and blocks everywhere, and ones of many blocks.
const std::vector<std::vector<std::size_t>> PIECES = {{1}, {3, 5}, {7, 1, 9}, {8}, {4, 8}, {13, 4096, 2}, {1 << 20}};

TEST(LibraryStreams, KnownAnswersInAnyPieces) {
    for (const auto& f : test::vector_lines("files.txt")) {
        const KeySetting key = test::key_from_hex(f[0]);
        const Bytes plain = test::hex_bytes(f[1]), coded = test::hex_bytes(f[2]);
        // The cuts fall differently in the two directions because of the 4-byte header. Pieces of
        // 8 keep the encoder on block edges, but the decoder gets the header and half a block
        // first, so each later block reaches it in two halves.
        for (const auto& pieces : PIECES) {
            SCOPED_TRACE(f[0] + " " + f[1] + " first piece " + std::to_string(pieces[0]));
            EXPECT_EQ(stream_encode(key.data(), plain, pieces), coded);
            EXPECT_EQ(stream_decode(key.data(), coded, pieces), plain);
        }
    }
    // Large enough for the kernels' batches and more than one aligned piece per call.
    const Bytes plain = test::random_bytes(200'003, 5);
    const Bytes coded = encode_with_library(KEY, plain);
    for (const auto& pieces : PIECES) {
        SCOPED_TRACE("first piece " + std::to_string(pieces[0]));
        EXPECT_EQ(stream_encode(KEY, plain, pieces), coded);
        EXPECT_EQ(stream_decode(KEY, coded, pieces), plain);
    }
}

// One encoder and one decoder are taken through failing calls and on to a correct result. Output
// is gathered in `got` only from the calls that succeed, so a failed call that had consumed input
// or moved the stream on would spoil the final comparison.
TEST(LibraryStreams, RefusalsAndShortRoomLeaveTheStreamAsItWas) {
    const Bytes plain = test::random_bytes(21, 8);
    const Bytes coded = encode_with_library(KEY, plain);  // 4 + 24 bytes
    Bytes out(64);
    std::size_t size = 0;
    zel_stream* s = nullptr;
    EXPECT_EQ(zel_encoder_new(nullptr, 1, &s), ZEL_REFUSED);
    EXPECT_EQ(zel_encoder_new(KEY, ZEL_MAX_PLAIN_SIZE + 1ull, &s), ZEL_REFUSED);
    EXPECT_EQ(zel_decoder_new(KEY, nullptr), ZEL_REFUSED);

    // Encoder: too little room, then more bytes than announced, then a short finish;
    // after each the stream goes on to the right encoding.
    ASSERT_EQ(zel_encoder_new(KEY, plain.size(), &s), ZEL_OK);
    // 10 bytes complete one block and leave 2 over, so 4 + 8 bytes are due and room for 11 falls
    // one short.
    EXPECT_EQ(zel_stream_update(s, plain.data(), 10, out.data(), 11, &size), ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 12u);  // the header and one block
    // 22 bytes are one more than the 21 announced. The call is refused as a whole: the 21 that
    // would have fitted are not taken either.
    EXPECT_EQ(zel_stream_update(s, plain.data(), 22, out.data(), out.size(), &size), ZEL_REFUSED);
    Bytes got;
    // The same first 10 bytes again, since neither of the two failed calls has taken any.
    ASSERT_EQ(zel_stream_update(s, plain.data(), 10, out.data(), out.size(), &size), ZEL_OK);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(size));
    EXPECT_EQ(zel_stream_finish(s, out.data(), out.size(), &size), ZEL_REFUSED);
    // The 2 bytes held and these 11 make 13: one block goes out and 5 bytes stay behind. The
    // finish pads them with 3 to a last block, which is why it needs 8 bytes and reports too
    // little room for 7.
    ASSERT_EQ(zel_stream_update(s, plain.data() + 10, 11, out.data(), out.size(), &size), ZEL_OK);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(size));
    EXPECT_EQ(zel_stream_finish(s, out.data(), 7, &size), ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    ASSERT_EQ(zel_stream_finish(s, out.data(), out.size(), &size), ZEL_OK);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(size));
    EXPECT_EQ(got, coded);
    // After a successful finish the stream is closed for good, so even an update without any bytes
    // is refused.
    EXPECT_EQ(zel_stream_update(s, plain.data(), 0, out.data(), out.size(), &size), ZEL_REFUSED);
    EXPECT_EQ(zel_stream_finish(s, out.data(), out.size(), &size), ZEL_REFUSED);
    zel_stream_free(s);

    // Decoder: a body longer than the header allows is refused; a short one fails at
    // the finish; too little room is reported with the room needed.
    ASSERT_EQ(zel_decoder_new(KEY, &s), ZEL_OK);
    // Header 21 allows a body of 24 bytes and this one has 32. The refused call also brought the
    // header, and the next update starts with the header again, so a refusal must forget that too.
    Bytes longer = coded;
    longer.insert(longer.end(), 8, 0);
    EXPECT_EQ(zel_stream_update(s, longer.data(), longer.size(), out.data(), out.size(), &size), ZEL_REFUSED);
    // 13 bytes are the header, one block and one byte of the next. That makes 8 plain bytes ready,
    // one more than the room given.
    EXPECT_EQ(zel_stream_update(s, coded.data(), 13, out.data(), 7, &size), ZEL_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    got.clear();
    ASSERT_EQ(zel_stream_update(s, coded.data(), 13, out.data(), out.size(), &size), ZEL_OK);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(size));
    EXPECT_EQ(zel_stream_finish(s, out.data(), out.size(), &size), ZEL_REFUSED);
    // The byte held and these 15 complete the last two blocks. They hold 13 plain bytes and 3 of
    // padding, and the padding is left out of the output.
    ASSERT_EQ(zel_stream_update(s, coded.data() + 13, coded.size() - 13, out.data(), out.size(), &size), ZEL_OK);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(size));
    // All plain bytes have gone out by now, so the decoder's finish only confirms that the
    // encoding was complete, and a null output is enough.
    ASSERT_EQ(zel_stream_finish(s, nullptr, 0, &size), ZEL_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(got, plain);
    zel_stream_free(s);

    // A header alone is not an encoding.
    ASSERT_EQ(zel_decoder_new(KEY, &s), ZEL_OK);
    // Three bytes are one short of a header. The update keeps them and reports success, because
    // more may follow; only the finish can tell that the encoding is cut off.
    EXPECT_EQ(zel_stream_update(s, coded.data(), 3, out.data(), out.size(), &size), ZEL_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(zel_stream_finish(s, out.data(), out.size(), &size), ZEL_REFUSED);
    zel_stream_free(s);
    zel_stream_free(nullptr);
}

// Input and output sharing bytes, in every buffer and stream call, at sizes where
// the passes cut the work into chunks and threads, are refused before a byte is
// written; buffers that only touch are not.
TEST(LibraryBuffers, OverlapIsRefused) {
    struct Placement {
        const char* what;
        // Where the output starts, from the input's start, for the lengths the call reads and writes.
        std::ptrdiff_t (*offset)(std::ptrdiff_t in_length, std::ptrdiff_t out_length);
        // True when the two ranges share at least one byte. It decides both the expected status
        // and which contents are compared afterwards.
        bool overlaps;
    };
    // For 13 plain bytes and 20 encoded, an offset of 1 - 20 = -19 puts the output on bytes -19 to
    // 0, sharing byte 0 with the input, while -20 ends at byte -1 and only touches. On the other
    // side, offset 12 shares the input's last byte and 13 does not.
    const Placement PLACEMENTS[] = {
        {"in place", [](std::ptrdiff_t, std::ptrdiff_t) { return std::ptrdiff_t(0); }, true},
        {"output a block into the input", [](std::ptrdiff_t, std::ptrdiff_t) { return std::ptrdiff_t(8); }, true},
        {"output's last byte on the input's first", [](std::ptrdiff_t, std::ptrdiff_t out) { return 1 - out; }, true},
        {"output's first byte on the input's last", [](std::ptrdiff_t in, std::ptrdiff_t) { return in - 1; }, true},
        {"output right after the input", [](std::ptrdiff_t in, std::ptrdiff_t) { return in; }, false},
        {"output right before the input", [](std::ptrdiff_t, std::ptrdiff_t out) { return -out; }, false},
    };
    for (const std::size_t size : {std::size_t(13), std::size_t(100'000), std::size_t(1'000'000)}) {
        const Bytes plain = test::random_bytes(size, 17);
        const Bytes coded = encode_with_library(KEY, plain);
        // What one update with all the plain bytes writes: the header and the whole blocks.
        const std::size_t streamed = 4 + size / 8 * 8;
        for (const Placement& p : PLACEMENTS) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + p.what);
            // One allocation holds both, the input in the middle.
            Bytes arena(3 * coded.size() + 64, 0);
            // There is room for a whole encoding before the input, and after it for an input and
            // an output of that length, with 32 bytes to spare at either end. With 20 encoded
            // bytes the arena has 124 and the input starts at 52, so each placement stays inside
            // the allocation.
            std::uint8_t* const in = arena.data() + coded.size() + 32;
            auto out = [&](std::size_t in_length, std::size_t out_length) {
                return in + p.offset(std::ptrdiff_t(in_length), std::ptrdiff_t(out_length));
            };
            const int expected = p.overlaps ? ZEL_REFUSED : ZEL_OK;
            std::size_t got = 0;

            // The input is laid down afresh for each call, because plain bytes and encoding take
            // turns at the same place and an earlier output may lie where the next input goes.
            std::copy(plain.begin(), plain.end(), in);
            std::uint8_t* to = out(plain.size(), coded.size());
            EXPECT_EQ(zel_encode_buffer(KEY, in, plain.size(), to, coded.size(), &got), expected);
            // After a refusal the input must still hold its own bytes; after a success the output
            // must hold the right ones. The input is the part that an overlapping write would
            // damage.
            EXPECT_EQ(p.overlaps ? Bytes(in, in + plain.size()) : Bytes(to, to + coded.size()),
                      p.overlaps ? plain : coded);

            std::copy(coded.begin(), coded.end(), in);
            to = out(coded.size(), plain.size());
            EXPECT_EQ(zel_decode_buffer(KEY, in, coded.size(), to, plain.size(), &got), expected);
            EXPECT_EQ(p.overlaps ? Bytes(in, in + coded.size()) : Bytes(to, to + plain.size()),
                      p.overlaps ? coded : plain);

            // The stream calls: the same refusal, after which the stream goes on as before.
            zel_stream* s = nullptr;
            ASSERT_EQ(zel_decoder_new(KEY, &s), ZEL_OK);
            std::copy(coded.begin(), coded.end(), in);
            to = out(coded.size(), plain.size());
            EXPECT_EQ(zel_stream_update(s, in, coded.size(), to, plain.size(), &got), expected);
            if (p.overlaps) {
                Bytes room(plain.size());
                // The whole encoding is fed again, header included, into separate room. That works
                // only if the refused update left the decoder at its very start.
                EXPECT_EQ(zel_stream_update(s, in, coded.size(), room.data(), room.size(), &got), ZEL_OK);
                EXPECT_EQ(room, plain);
            } else {
                EXPECT_EQ(Bytes(to, to + plain.size()), plain);
            }
            // Both branches have given the decoder its whole encoding by now, so the finish must
            // succeed for every placement.
            EXPECT_EQ(zel_stream_finish(s, nullptr, 0, &got), ZEL_OK);
            zel_stream_free(s);
            ASSERT_EQ(zel_encoder_new(KEY, plain.size(), &s), ZEL_OK);
            std::copy(plain.begin(), plain.end(), in);
            to = out(plain.size(), streamed);
            EXPECT_EQ(zel_stream_update(s, in, plain.size(), to, streamed, &got), expected);
            if (!p.overlaps) {
                // Only the header and the whole blocks are out at this point. For 13 plain bytes
                // that is 12 of the 20 encoded bytes; the other 5 plain bytes wait for a finish
                // that this test does not make, and the stream is freed unfinished.
                EXPECT_EQ(Bytes(to, to + streamed), Bytes(coded.begin(), coded.begin() + streamed));
            }
            zel_stream_free(s);
        }
    }
}

// The calls' edge arguments, each alone: empty buffers given as null, no room, and the
// largest sizes and capacities. Run under the sanitizers, these also show that no
// allowed argument reaches undefined behaviour.
TEST(Library, EdgeArguments) {
    // These are static because the cases are stored as plain function pointers. Only a lambda
    // without captures converts to one, and such a lambda can still use static variables.
    static const Bytes empty_coded = encode_with_library(KEY, {});
    static const Bytes nine_coded = encode_with_library(KEY, Bytes(9, 7));
    static std::uint8_t room[64];
    static std::size_t got;
    static std::uint64_t plain_size;
    // A stream past its header, and one with nothing in it yet.
    static zel_stream* decoder;
    static zel_stream* encoder;
    static zel_stream* empty_encoder;  // of 0 plain bytes: its finish writes 12
    struct Edge {
        const char* what;
        int (*call)();
        int status;
    };
    // The order of the cases matters, because several share a stream. The encoder must be asked
    // for its header without room before it gets room for it. The decoder must fail with capacity
    // 0 and with the largest size before it takes its 16 bytes, and it can only finish after that.
    const Edge EDGES[] = {
        {"encode: null plain of size 0", [] { return zel_encode_buffer(KEY, nullptr, 0, room, 12, &got); }, ZEL_OK},
        {"encode: null output, capacity 0", [] { return zel_encode_buffer(KEY, room, 9, nullptr, 0, &got); },
         ZEL_BUFFER_TOO_SMALL},
        {"encode: largest input size", [] { return zel_encode_buffer(KEY, room, SIZE_MAX, room, sizeof room, &got); },
         ZEL_REFUSED},
        {"encode: largest capacity", [] { return zel_encode_buffer(KEY, nine_coded.data(), 9, room, SIZE_MAX, &got); },
         ZEL_OK},
        {"decode: empty plain into null, capacity 0",
         [] { return zel_decode_buffer(KEY, empty_coded.data(), empty_coded.size(), nullptr, 0, &got); }, ZEL_OK},
        {"decode: null input of size 0", [] { return zel_decode_buffer(KEY, nullptr, 0, room, 64, &got); },
         ZEL_REFUSED},
        {"decode: capacity 0",
         [] { return zel_decode_buffer(KEY, nine_coded.data(), nine_coded.size(), room, 0, &got); },
         ZEL_BUFFER_TOO_SMALL},
        {"decode: largest encoded size",
         [] { return zel_decode_buffer(KEY, nine_coded.data(), SIZE_MAX, room, sizeof room, &got); }, ZEL_REFUSED},
        {"decode: largest capacity",
         [] { return zel_decode_buffer(KEY, nine_coded.data(), nine_coded.size(), room, SIZE_MAX, &got); }, ZEL_OK},
        {"size of the largest encoded size", [] { return zel_decoded_size(room, UINT64_MAX, &plain_size); },
         ZEL_REFUSED},
        {"encoder of the largest plain size",
         [] {
             zel_stream* s = nullptr;
             const int status = zel_encoder_new(KEY, ZEL_MAX_PLAIN_SIZE, &s);
             zel_stream_free(s);
             return status;
         },
         ZEL_OK},
        {"update: null input of size 0, null output",
         [] { return zel_stream_update(decoder, nullptr, 0, nullptr, 0, &got); }, ZEL_OK},
        {"update: null input of size 0, header still to come",
         [] { return zel_stream_update(encoder, nullptr, 0, nullptr, 0, &got); }, ZEL_BUFFER_TOO_SMALL},
        {"update: null input of size 0, room for the header",
         [] { return zel_stream_update(encoder, nullptr, 0, room, 4, &got); }, ZEL_OK},
        {"update: capacity 0 with a block to write",
         [] { return zel_stream_update(decoder, nine_coded.data() + 4, 8, room, 0, &got); }, ZEL_BUFFER_TOO_SMALL},
        {"update: largest input size",
         [] { return zel_stream_update(decoder, nine_coded.data() + 4, SIZE_MAX, room, 64, &got); }, ZEL_REFUSED},
        {"update: largest capacity",
         [] { return zel_stream_update(decoder, nine_coded.data() + 4, 16, room, SIZE_MAX, &got); }, ZEL_OK},
        {"finish: encoder short of its bytes, null output", [] { return zel_stream_finish(encoder, nullptr, 0, &got); },
         ZEL_REFUSED},
        {"finish: null output, capacity 0", [] { return zel_stream_finish(empty_encoder, nullptr, 0, &got); },
         ZEL_BUFFER_TOO_SMALL},
        {"finish: largest capacity", [] { return zel_stream_finish(empty_encoder, room + 32, SIZE_MAX, &got); },
         ZEL_OK},
        {"finish: decoder, null output", [] { return zel_stream_finish(decoder, nullptr, 0, &got); }, ZEL_OK},
    };
    ASSERT_EQ(zel_decoder_new(KEY, &decoder), ZEL_OK);
    // Gives the decoder its header ahead of the cases, so that an empty update finds nothing due
    // and may have a null output. The encoder gets no such call, and its first empty update
    // therefore still owes 4 bytes.
    ASSERT_EQ(zel_stream_update(decoder, nine_coded.data(), 4, room, sizeof room, &got), ZEL_OK);
    ASSERT_EQ(zel_encoder_new(KEY, 9, &encoder), ZEL_OK);
    ASSERT_EQ(zel_encoder_new(KEY, 0, &empty_encoder), ZEL_OK);
    for (const Edge& e : EDGES) {
        SCOPED_TRACE(e.what);
        EXPECT_EQ(e.call(), e.status);
    }
    // The cases in order fed the decoder its whole encoding, and the empty encoder
    // finished: both wrote what they should.
    EXPECT_EQ(Bytes(room, room + 9), Bytes(9, 7));
    // The empty encoder was given the room from byte 32 on, so its 12 bytes did not overwrite the
    // 9 that the decoder had left at the front.
    EXPECT_EQ(Bytes(room + 32, room + 44), empty_coded);
    zel_stream_free(decoder);
    zel_stream_free(encoder);
    zel_stream_free(empty_encoder);
}

// A header is refused by the stream decoder as soon as it is whole exactly when the
// buffer calls refuse every encoding that starts with it; past the largest plain size
// are headers whose body would be 2^32 bytes.
TEST(LibraryStreams, HeadersRefusedAsTheBufferCallsRefuseThem) {
    for (const std::uint32_t header :
         {0u, 1u, 4096u, 0xFFFFFFF0u, std::uint32_t(ZEL_MAX_PLAIN_SIZE), 0xFFFFFFF8u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(header);
        std::uint8_t bytes[4];
        store32_le(bytes, header);
        std::uint64_t plain_size = 0;
        // The one length that fits the header (a 2^32-byte body for the last ones).
        const std::uint64_t length = HEADER_BYTES + body_length(header);
        // Only four bytes exist behind this pointer, while the length claims up to 2^32 + 4. The
        // call can be made because the size follows from the header and the length alone, without
        // a look at the body.
        const bool good = zel_decoded_size(bytes, length, &plain_size) == ZEL_OK;
        // A plain size of 0xFFFFFFF8 is a multiple of 8, so it needs a further block of padding
        // and its body reaches 2^32 bytes. The largest allowed size is one less, which a single
        // byte of padding completes.
        EXPECT_EQ(good, header <= ZEL_MAX_PLAIN_SIZE);
        zel_stream* s = nullptr;
        ASSERT_EQ(zel_decoder_new(KEY, &s), ZEL_OK);
        std::size_t got = 0;
        // Half a header decides nothing and is accepted. The verdict must come with the second
        // half, before any byte of the body. No output room is needed, because a header yields no
        // plain bytes.
        EXPECT_EQ(zel_stream_update(s, bytes, 2, nullptr, 0, &got), ZEL_OK);
        EXPECT_EQ(zel_stream_update(s, bytes + 2, 2, nullptr, 0, &got), good ? ZEL_OK : ZEL_REFUSED);
        zel_stream_free(s);
    }
}

// A progress callback may call the library, file calls included: the outer call goes
// on undisturbed, and the inner ones give their known bytes.
struct Nested {
    std::string plain_path, coded_path;
    Bytes expected;
    // How often the callback ran. The test requires at least 3, so that inner calls are also made
    // between the first and the last report, with the outer pass under way.
    int calls = 0;
    int wrong = 0;
};

// Runs inside the outer file call. Every report makes a buffer call, while the file calls are
// limited to 0 and 100. Each of those two writes a file of its own, such as small.coded0, and
// passes no callback, so the nesting stops there.
void call_library_from_progress(void* context, unsigned percent) {
    auto* n = static_cast<Nested*>(context);
    ++n->calls;
    Bytes coded(n->expected.size());
    std::size_t got = 0;
    if (zel_encode_buffer(KEY, "some plain bytes", 16, coded.data(), coded.size(), &got) != ZEL_OK ||
        coded != n->expected)
        ++n->wrong;
    if (percent == 0 || percent == 100) {
        const std::string out = n->coded_path + std::to_string(percent);
        if (zel_encode_file(n->plain_path.c_str(), out.c_str(), KEY, nullptr, nullptr) != ZEL_OK ||
            read_file(out) != as_string(n->expected))
            ++n->wrong;
    }
}

TEST(LibraryFiles, ACallbackMayCallTheLibrary) {
    test::TempDir dir;
    const Bytes big = test::random_bytes(2'000'000, 21);
    write_file(dir / "big", as_string(big));
    write_file(dir / "small", "some plain bytes");
    Nested n;
    n.plain_path = dir / "small";
    n.coded_path = dir / "small.coded";
    const std::string small = "some plain bytes";
    // 16 plain bytes fill two blocks exactly and get a third of padding, so this is 28 bytes. The
    // callback uses its length as the room for the inner calls.
    n.expected = encode_with_library(KEY, Bytes(small.begin(), small.end()));
    ASSERT_EQ(zel_encode_file((dir / "big").c_str(), (dir / "big.coded").c_str(), KEY, call_library_from_progress, &n),
              ZEL_OK);
    EXPECT_GE(n.calls, 3);
    EXPECT_EQ(n.wrong, 0);
    EXPECT_EQ(read_file(dir / "big.coded"), as_string(encode_with_library(KEY, big)));
}

TEST(Library, VersionIsTheBuildsVersion) { EXPECT_STREQ(zel_version(), ZEL_EXPECTED_VERSION); }

}  // namespace
}  // namespace zel

namespace zel {
namespace {

// ZEL_KERNEL naming a kernel this build or CPU lacks: every call that takes a key
// answers ZEL_KEY_SETTING and does nothing else (a missing file is not even looked
// for). The kernel is chosen once a process, so the test runs itself again with the
// setting.
constexpr char UNRUNNABLE_KERNEL[] = "sse9";

// The test has two roles. Without the setting it starts the test binary again with ZEL_KERNEL set
// and judges that run; with the setting in place it makes the actual checks below.
TEST(LibraryKernelSetting, AKernelThisCpuLacksIsAKeySettingFault) {
    const char* wanted = std::getenv("ZEL_KERNEL");
    if (wanted == nullptr || std::strcmp(wanted, UNRUNNABLE_KERNEL) != 0) {
        test::ChildSpec spec;
        spec.binary = ZEL_TESTS_BINARY;
        spec.args = {"--gtest_filter=LibraryKernelSetting.*"};
        spec.env = {{"ZEL_KERNEL", UNRUNNABLE_KERNEL}};
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Exit status 0 alone would not prove much, since a filter that matches no test also ends
        // in success. The count shows that the one test really ran in the child.
        EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        return;
    }
    test::TempDir dir;
    write_file(dir / "in", "abc");
    std::uint8_t out[64] = {};
    // 7 is no size these calls would report, so finding it unchanged shows that the size was not
    // written either.
    size_t size = 7;
    const std::uint8_t plain[3] = {1, 2, 3};
    EXPECT_EQ(zel_encode_buffer(KEY, plain, sizeof plain, out, sizeof out, &size), ZEL_KEY_SETTING);
    EXPECT_EQ(size, 7u);
    // Input and output are the same buffer here, which is otherwise refused as an overlap. The
    // answer must still be ZEL_KEY_SETTING, so the kernel setting is looked at before the buffers.
    EXPECT_EQ(zel_decode_buffer(KEY, out, sizeof out, out, sizeof out, &size), ZEL_KEY_SETTING);
    EXPECT_EQ(zel_encode_file((dir / "in").c_str(), (dir / "out").c_str(), KEY, nullptr, nullptr), ZEL_KEY_SETTING);
    EXPECT_EQ(zel_decode_file((dir / "in").c_str(), (dir / "out").c_str(), KEY, nullptr, nullptr), ZEL_KEY_SETTING);
    EXPECT_EQ(read_file(dir / "out"), std::nullopt);
    zel_stream* stream = nullptr;
    EXPECT_EQ(zel_encoder_new(KEY, 3, &stream), ZEL_KEY_SETTING);
    EXPECT_EQ(zel_decoder_new(KEY, &stream), ZEL_KEY_SETTING);
    EXPECT_EQ(stream, nullptr);
    // Both numbers are 0, so there is nothing to encode, yet the setting is still reported: an
    // empty job does not hide it.
    EXPECT_EQ(zel_encode_blocks(KEY, 0, plain, 0, out), ZEL_KEY_SETTING);
    EXPECT_EQ(zel_decode_blocks(KEY, 0, plain, 0, out), ZEL_KEY_SETTING);
    EXPECT_EQ(zel_encode_file((dir / "missing").c_str(), (dir / "out").c_str(), KEY, nullptr, nullptr),
              ZEL_KEY_SETTING);
    zel_reader* reader = nullptr;
    // The existing and the missing file must give the same answer, which shows that the key is
    // judged before the path is opened.
    for (const char* name : {"in", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(zel_reader_open((dir / name).c_str(), KEY, &reader), ZEL_KEY_SETTING);
        EXPECT_EQ(zel_encoding_reader_open((dir / name).c_str(), KEY, &reader), ZEL_KEY_SETTING);
        EXPECT_EQ(reader, nullptr);
        // Starts at -1 so that the check below can tell whether the call stored a verdict.
        int fit = -1;
        EXPECT_EQ(zel_check_key((dir / name).c_str(), KEY, &fit), ZEL_KEY_SETTING);
        EXPECT_EQ(fit, -1);
    }
    const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    EXPECT_EQ(zel_reader_open_fd(in, KEY, &reader), ZEL_KEY_SETTING);
    EXPECT_EQ(reader, nullptr);
    ::close(in);
    // The batch takes its key when it is made.
    zel_batch* batch = nullptr;
    EXPECT_EQ(zel_batch_new(ZEL_BATCH_ENCODE, KEY, &batch), ZEL_KEY_SETTING);
    EXPECT_EQ(batch, nullptr);
    // No fall-back to another kernel for a key that got in some other way.
    EXPECT_FALSE(DISPATCH_KERNEL.runs_here());
    std::uint8_t block[BLOCK_BYTES] = {};
    KeyRegister k = first_block_key(test::key_from_hex("0011223344556677"));
    // gtest runs the statement in a child process and passes only if that child dies. The kernel
    // must stop the process here, because returning would leave the caller with a block that was
    // not properly encoded.
    EXPECT_DEATH(DISPATCH_KERNEL.encode(block, 1, &k), "");
}

}  // namespace
}  // namespace zel
