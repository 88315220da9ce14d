// The progress text, byte for byte, from real passes; and the percentage rule where
// 800 i no longer fits 32 bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "cli/progress.h"
#include "tests/pass_runner.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

TEST(ProgressLine, KnownTextsOfWholeRuns) {
    test::TempDir dir;
    const KeySetting key = test::key_from_hex("0011223344556677");
    for (const std::string& line : test::vector_text_lines("progress.txt")) {
        const std::size_t first = line.find(' '), second = line.find(' ', first + 1);
        const std::string mode = line.substr(0, first);
        const std::size_t size = std::stoul(line.substr(first + 1, second - first - 1));
        const std::string expected = test::unescape(line.substr(second + 1));
        SCOPED_TRACE(line.substr(0, second));
        test::write_file(dir / "plain", test::as_string(test::random_bytes(size, 5)));
        // The text must not depend on how the body is shared out either.
        for (const unsigned threads : {1u, 2u, 4u}) {
            PassOptions o;
            o.threads = threads;
            o.chunk_blocks = 700;
            auto outcome = test::run_pass_on_files(true, dir / "plain", dir / "coded", key, o);
            if (mode == "d") outcome = test::run_pass_on_files(false, dir / "coded", dir / "back", key, o);
            EXPECT_EQ(outcome.progress, expected);
        }
    }
}

TEST(ProgressLine, PercentIsExactBeyond32BitProducts) {
    const std::uint64_t max_plain = 0xFFFFFFFFull - 8;
    const struct {
        std::uint64_t block, divisor;
        unsigned percent;
    } cases[] = {
        {0, 0, 0},  // empty plain file
        {0, 8, 0},
        {512, 4104, 99},             // decoding 4,096 bytes
        {5368832, max_plain, 1},     // 800 i just past 2^32: a 32-bit product would show 0
        {536870400, max_plain, 99},  // the last update of the largest file
        {536870910, 536870911ull * 8, 99},
    };
    for (const auto& c : cases) EXPECT_EQ(progress_percent(c.block, c.divisor), c.percent) << c.block;
}

TEST(ProgressLine, UpdateFieldIsRightAlignedInFourColumns) {
    char text[PROGRESS_UPDATE_BYTES];
    const struct {
        std::uint64_t block, divisor;
        const char* field;
    } cases[] = {{0, 100, "   0%"}, {1, 100, "   8%"}, {2, 16, " 100%"}, {3, 24, " 100%"}, {25, 1000, "  20%"}};
    for (const auto& c : cases) {
        ASSERT_EQ(format_progress_update(text, c.block, c.divisor), PROGRESS_UPDATE_BYTES);
        EXPECT_EQ(std::string(text, 10), std::string("\b\b\b\b\b") + c.field);
    }
}

// What has reached the other end of the pipe so far.
std::string pending(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    return got;
}

std::int64_t fake_now = 0;

TEST(ProgressLine, TextIsHeldBackOnlyUntilTheFlushInterval) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    ProgressLine line;
    line.out = fds[1];
    line.clock = [] { return fake_now; };
    fake_now = 0;
    progress_start(&line);
    progress_update(&line, 0, 100);
    progress_update(&line, 1, 100);
    EXPECT_EQ(pending(fds[0]), "");  // one write per update would be far too many
    fake_now = FLUSH_INTERVAL_NS;
    progress_update(&line, 2, 100);
    EXPECT_EQ(pending(fds[0]), "   0%\b\b\b\b\b   0%\b\b\b\b\b   8%\b\b\b\b\b  16%");
    progress_update(&line, 3, 100);
    EXPECT_EQ(pending(fds[0]), "");
    progress_finish(&line);
    EXPECT_EQ(pending(fds[0]), "\b\b\b\b\b  24%\b\b\b\b\b 100%\n");
    close(fds[0]);
    close(fds[1]);
}

TEST(ProgressLine, AFailedWriteEndsTheLineQuietly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: writes fail with EPIPE (SIGPIPE ignored below)
    signal(SIGPIPE, SIG_IGN);
    ProgressLine line;
    line.out = fds[1];
    progress_start(&line);
    progress_finish(&line);
    EXPECT_TRUE(line.broken);
    close(fds[1]);
}

}  // namespace
}  // namespace zel
