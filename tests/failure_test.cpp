// The library's causes (zel_last_failure) for each kind of failure, per thread, and
// the outputs a caller writes itself (zel_output_*) by the file calls' output rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/fault_seam.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"
#include "zel/zel.h"

namespace zel {
namespace {

using test::read_file;
using test::write_file;

// Provokes failures in the library's calls and compares the record each one leaves with the
// expected status, cause, side (input, output or neither) and system error number. Plain bad
// arguments and paths come first, then faults and a pause armed through the fault seam while a
// pass is under way. The record belongs to the thread that made the call, so each check reads it
// on that thread. The last test follows an output from open through writes on its handle to a keep
// or a discard, and looks at what the target path shows at each stage.
const std::uint8_t KEY[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

// The record is filled with 0xff bytes first, so a field that zel_last_failure leaves unwritten
// cannot pass for an expected 0. It reads the calling thread's record and must run on the thread
// whose call failed.
zel_failure last_failure() {
    zel_failure f;
    std::memset(&f, 0xff, sizeof f);
    zel_last_failure(&f);
    return f;
}

TEST(LibraryFailures, EachFailureHasItsCause) {
    test::TempDir dir;
    write_file(dir / "plain", "some plain bytes");
    // A well-formed file is 4 bytes of header and a body of whole 8-byte blocks. 13 bytes leave a
    // body of 9, so the length alone makes this malformed, whatever the bytes say.
    write_file(dir / "bad", std::string(13, 'x'));
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    // Nothing ever opens the other end. An ordinary blocking open for reading would wait for a
    // writer, so the FIFO case also shows that the call returns.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::vector<std::uint8_t> buffer(64);
    std::size_t size = 0;
    zel_reader* reader = nullptr;
    int fit = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        // error_number is an errno value only where the cause is ZEL_CAUSE_SYSTEM; the rows with
        // another cause expect 0.
        int status, cause, file, error_number;
    };
    // The row for blocks past the longest body starts at 536870911, which is 0xFFFFFFF8 / 8, the
    // number of blocks in the largest body. Blocks count from 0, so the last one is 536870910 and
    // the single block asked for lies just past it.
    const Case CASES[] = {
        {"missing input",
         [&] { return zel_encode_file((dir / "missing").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, ENOENT},
        {"folder as input",
         [&] { return zel_decode_file((dir / "folder").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, EISDIR},
        {"output in a missing folder",
         [&] { return zel_encode_file((dir / "plain").c_str(), (dir / "no/o").c_str(), KEY, nullptr, nullptr); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_OUTPUT, ENOENT},
        {"output is the input",
         [&] { return zel_encode_file((dir / "plain").c_str(), (dir / "plain").c_str(), KEY, nullptr, nullptr); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SAME_FILE, ZEL_ON_OUTPUT, 0},
        {"FIFO as input",
         [&] { return zel_encode_file((dir / "fifo").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr); },
         ZEL_REFUSED, ZEL_CAUSE_NOT_REGULAR, ZEL_ON_INPUT, 0},
        {"malformed file",
         [&] { return zel_decode_file((dir / "bad").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr); },
         ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT, 0},
        {"reader of a missing file", [&] { return zel_reader_open((dir / "missing").c_str(), KEY, &reader); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, ENOENT},
        {"reader of a folder", [&] { return zel_reader_open((dir / "folder").c_str(), KEY, &reader); }, ZEL_CANNOT_OPEN,
         ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, EISDIR},
        {"reader of a plain file", [&] { return zel_reader_open((dir / "plain").c_str(), KEY, &reader); }, ZEL_REFUSED,
         ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT, 0},
        {"reader of a closed descriptor", [&] { return zel_reader_open_fd(-1, KEY, &reader); }, ZEL_CANNOT_OPEN,
         ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, EBADF},
        {"key check of a missing file", [&] { return zel_check_key((dir / "missing").c_str(), KEY, &fit); },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_INPUT, ENOENT},
        {"decode over itself",
         [&] {
             std::size_t n = 0;
             // Makes a proper encoding first, so that the overlap is what the decode has to refuse
             // and not malformed input. The output then starts two bytes into that same encoding.
             zel_encode_buffer(KEY, "abc", 3, buffer.data(), buffer.size(), &n);
             return zel_decode_buffer(KEY, buffer.data(), n, buffer.data() + 2, buffer.size() - 2, &size);
         },
         ZEL_REFUSED, ZEL_CAUSE_OVERLAP, ZEL_ON_OUTPUT, 0},
        {"short encoding", [&] { return zel_decode_buffer(KEY, "ab", 2, buffer.data(), buffer.size(), &size); },
         ZEL_REFUSED, ZEL_CAUSE_MALFORMED, ZEL_ON_INPUT, 0},
        {"too small an output", [&] { return zel_encode_buffer(KEY, "abc", 3, buffer.data(), 4, &size); },
         ZEL_BUFFER_TOO_SMALL, ZEL_CAUSE_SMALL_BUFFER, ZEL_ON_OUTPUT, 0},
        {"encoder too large",
         [&] {
             zel_stream* s = nullptr;
             return zel_encoder_new(KEY, std::uint64_t(ZEL_MAX_PLAIN_SIZE) + 1, &s);
         },
         ZEL_REFUSED, ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT, 0},
        {"blocks past the longest body",
         [&] { return zel_decode_blocks(KEY, 536870911, buffer.data(), 1, buffer.data()); }, ZEL_REFUSED,
         ZEL_CAUSE_TOO_LARGE, ZEL_ON_INPUT, 0},
        {"null key", [&] { return zel_encode_buffer(nullptr, "abc", 3, buffer.data(), buffer.size(), &size); },
         ZEL_REFUSED, ZEL_CAUSE_ARGUMENT, ZEL_ON_NEITHER, 0},
        {"output into a folder",
         [&] {
             zel_output* out = nullptr;
             return zel_output_open((dir / "folder").c_str(), &out);
         },
         ZEL_CANNOT_OPEN, ZEL_CAUSE_SYSTEM, ZEL_ON_OUTPUT, EISDIR},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.what);
        // The status has to match before the record is read: a call that succeeds leaves the
        // previous record in place, and the checks below would then compare the cause of an
        // earlier row.
        ASSERT_EQ(c.call(), c.status);
        const zel_failure f = last_failure();
        EXPECT_EQ(f.status, c.status);
        EXPECT_EQ(f.cause, c.cause);
        EXPECT_EQ(f.file, c.file);
        EXPECT_EQ(f.error_number, c.error_number);
    }
    // None of the failed calls that named this output may have created it, and encoding a file
    // onto itself must be refused before its content is touched.
    EXPECT_FALSE(read_file(dir / "o").has_value());
    EXPECT_EQ(read_file(dir / "plain"), "some plain bytes");
}

// A read, write or flush that fails mid-pass has its error number, on whichever of
// the library's threads it ran: a file large enough to be shared out, faults at
// several points of it.
TEST(LibraryFailures, AFailureMidPassHasItsErrorNumber) {
    test::TempDir dir;
    // 24 MiB is past the 16 MiB from which file_pass_threads gives a pass helpers, where there are
    // processors for them. The 5 extra bytes make a partial last block: 25,165,829 plain bytes
    // become a body of 25,165,832 and a file of 25,165,836.
    write_file(dir / "plain", test::as_string(test::random_bytes((24 << 20) + 5, 7)));
    ASSERT_EQ(zel_encode_file((dir / "plain").c_str(), (dir / "coded").c_str(), KEY, nullptr, nullptr), ZEL_OK);
    const auto encode = [&] {
        return zel_encode_file((dir / "plain").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr);
    };
    const auto decode = [&] {
        return zel_decode_file((dir / "coded").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr);
    };
    zel_reader* reader = nullptr;
    // Opened while no fault is armed, so in the reader rows the count starts with the reads of
    // zel_reader_pread. The one reader serves all eight of those rounds and has to stay usable
    // after each failed read.
    ASSERT_EQ(zel_reader_open((dir / "coded").c_str(), KEY, &reader), ZEL_OK);
    // Room for the whole plain text, so that one call reads the entire body and makes enough reads
    // for the later faults to be reached.
    std::vector<std::uint8_t> decoded(std::size_t(zel_reader_size(reader)));
    const auto read_all = [&] {
        std::size_t got = 0;
        return zel_reader_pread(reader, decoded.data(), decoded.size(), 0, &got);
    };
    struct Case {
        const char* what;
        std::function<int()> call;
        // Takes which call from now on is to fail, counted from 1; 0 disarms.
        void (*arm)(long);
        long first, last;  // the faults at each of these calls
        int file;
    };
    const Case CASES[] = {
        {"encode, a read", encode, arm_read_fault, 1, 8, ZEL_ON_INPUT},
        {"encode, a write", encode, arm_write_fault, 1, 8, ZEL_ON_OUTPUT},
        {"decode, a read", decode, arm_read_fault, 1, 8, ZEL_ON_INPUT},
        {"decode, a write", decode, arm_write_fault, 1, 8, ZEL_ON_OUTPUT},
        {"encode, a flush", encode, arm_sync_fault, 1, 1, ZEL_ON_OUTPUT},
        {"reader, a read", read_all, arm_read_fault, 1, 8, ZEL_ON_INPUT},
    };
    for (const Case& c : CASES)
        for (long nth = c.first; nth <= c.last; ++nth) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(nth));
            // Every round expects EIO, so an errno left by the round before could otherwise be
            // mistaken for this one's.
            errno = 0;
            c.arm(nth);
            const int status = c.call();
            // Disarmed before the assertion, which returns from the test when it fails and would
            // leave the fault armed for whatever runs next.
            c.arm(0);
            ASSERT_EQ(status, ZEL_PASS_FAILED);
            const zel_failure f = last_failure();
            EXPECT_EQ(f.cause, ZEL_CAUSE_SYSTEM);
            EXPECT_EQ(f.file, c.file);
            EXPECT_EQ(f.error_number, EIO);
        }
    zel_reader_close(reader);
    EXPECT_FALSE(read_file(dir / "o").has_value());
}

// A read that finds the input's end early is no failure of the system: the input
// shrank while it was read.
TEST(LibraryFailures, AnInputCutShortMidPassHasChanged) {
    test::TempDir dir;
    write_file(dir / "plain", test::as_string(test::random_bytes(24 << 20, 9)));
    int status = ZEL_OK;
    zel_failure f{};
    // Armed before the thread starts, or the pass could be beyond that write already. The order
    // after it matters too: wait until the pass is held, cut the file, then let it go on.
    arm_write_pause(2);
    std::thread pass([&] {
        status = zel_encode_file((dir / "plain").c_str(), (dir / "o").c_str(), KEY, nullptr, nullptr);
        // Read inside the thread, since the main thread has a record of its own. The join below
        // makes both variables ready to be read there.
        f = last_failure();
    });
    await_write_pause();
    ASSERT_EQ(truncate((dir / "plain").c_str(), 1 << 20), 0);
    release_write_pause();
    pass.join();
    EXPECT_EQ(status, ZEL_PASS_FAILED);
    EXPECT_EQ(f.cause, ZEL_CAUSE_CHANGED);
    EXPECT_EQ(f.file, ZEL_ON_INPUT);
    // A read that meets the end of a file is no error to the system, so there is no errno to
    // report.
    EXPECT_EQ(f.error_number, 0);
    EXPECT_FALSE(read_file(dir / "o").has_value());
    // A reader's file cut short under it, the same.
    write_file(dir / "plain", "plain bytes");
    ASSERT_EQ(zel_encode_file((dir / "plain").c_str(), (dir / "coded").c_str(), KEY, nullptr, nullptr), ZEL_OK);
    zel_reader* reader = nullptr;
    ASSERT_EQ(zel_reader_open((dir / "coded").c_str(), KEY, &reader), ZEL_OK);
    // Opening has to come before the cut, as a file of 8 bytes would be refused as malformed. The
    // 11 plain bytes make a file of 4 + 16 = 20 bytes; cut to 8, it holds the header and half of
    // the first block.
    ASSERT_EQ(truncate((dir / "coded").c_str(), 8), 0);
    char out[16];
    std::size_t got = 0;
    EXPECT_EQ(zel_reader_pread(reader, out, sizeof out, 0, &got), ZEL_PASS_FAILED);
    zel_reader_close(reader);
    // Read after the close, so closing a reader must leave the record of the failed read as it
    // was.
    f = last_failure();
    EXPECT_EQ(f.cause, ZEL_CAUSE_CHANGED);
    EXPECT_EQ(f.file, ZEL_ON_INPUT);
}

TEST(LibraryFailures, EachThreadHasItsOwn) {
    std::uint8_t out[64];
    std::size_t size = 0;
    ASSERT_EQ(zel_decode_buffer(KEY, "ab", 2, out, sizeof out, &size), ZEL_REFUSED);
    // Joined at once, so this thread's own failure is over before the main thread looks at its
    // record again and must still find the malformed input there.
    std::thread([] {
        EXPECT_EQ(last_failure().cause, ZEL_CAUSE_NONE);  // nothing failed in this thread yet
        std::uint8_t small[4];
        std::size_t n = 0;
        EXPECT_EQ(zel_encode_buffer(KEY, "abc", 3, small, sizeof small, &n), ZEL_BUFFER_TOO_SMALL);
        EXPECT_EQ(last_failure().cause, ZEL_CAUSE_SMALL_BUFFER);
    }).join();
    EXPECT_EQ(last_failure().cause, ZEL_CAUSE_MALFORMED);
    // A call that succeeds leaves the last failure as it was, as errno is left.
    ASSERT_EQ(zel_encode_buffer(KEY, "abc", 3, out, sizeof out, &size), ZEL_OK);
    EXPECT_EQ(last_failure().cause, ZEL_CAUSE_MALFORMED);
}

// Writes bytes through an output, then keeps it.
int write_and_keep(const std::string& path, const std::string& bytes) {
    zel_output* out = nullptr;
    const int opened = zel_output_open(path.c_str(), &out);
    // A failed open gives no output, so there is nothing to keep or discard.
    if (opened != ZEL_OK) return opened;
    // EXPECT rather than ASSERT: ASSERT returns without a value and cannot be used in a function
    // that returns int. Going on also means the output is still finished by the keep.
    EXPECT_EQ(write(int(zel_output_handle(out)), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    return zel_output_keep(out);
}

TEST(LibraryOutputs, TheFileCallsRulesForEveryKindOfTarget) {
    const auto cases = test::vector_lines("files.txt");
    ASSERT_FALSE(cases.empty());
    // The third field of a line in files.txt is the encoded file, used here as content to write.
    const std::vector<std::uint8_t> bytes = test::hex_bytes(cases.back()[2]);
    const std::string coded(bytes.begin(), bytes.end());
    test::TempDir dir;
    write_file(dir / "real", "old");
    // The target is relative and resolves from the link's own folder, so it names the file inside
    // the temporary folder.
    ASSERT_EQ(symlink("real", (dir / "link").c_str()), 0);
    write_file(dir / "private", "old");
    ASSERT_EQ(chmod((dir / "private").c_str(), 0600), 0);

    ASSERT_EQ(write_and_keep(dir / "link", coded), ZEL_OK);
    EXPECT_EQ(read_file(dir / "real"), coded);  // written through the link, which stays
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    ASSERT_EQ(write_and_keep(dir / "private", coded), ZEL_OK);
    EXPECT_EQ(read_file(dir / "private"), coded);
    ASSERT_EQ(stat((dir / "private").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
    // private file must come out of the keep with exactly the mode it had.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Nothing is named before the keep, and a discard leaves what was there.
    zel_output* out = nullptr;
    ASSERT_EQ(zel_output_open((dir / "new").c_str(), &out), ZEL_OK);
    EXPECT_EQ(zel_output_is_regular(out), 1);
    EXPECT_EQ(write(int(zel_output_handle(out)), coded.data(), coded.size()), ssize_t(coded.size()));
    EXPECT_FALSE(read_file(dir / "new").has_value());
    zel_output_discard(out);
    EXPECT_FALSE(read_file(dir / "new").has_value());
    ASSERT_EQ(zel_output_open((dir / "private").c_str(), &out), ZEL_OK);
    // Had the open truncated the existing file, or this byte gone straight into it, the content
    // compared after the discard would differ.
    EXPECT_EQ(write(int(zel_output_handle(out)), "x", 1), 1);
    zel_output_discard(out);
    EXPECT_EQ(read_file(dir / "private"), coded);
}

}  // namespace
}  // namespace zel
