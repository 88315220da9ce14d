// zelkit's progress line against a clock the test moves: which lines are drawn, and
// when, follow from the clock alone, however fast the machine runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/temp_dir.h"
#include "zelkit/progress.h"

namespace zel {
namespace {

constexpr std::int64_t MS = 1'000'000;
constexpr std::uint64_t MIB = 1 << 20;

// Time stands still until the test moves it. Every wait of the progress counts, so the
// test can tell when the drawing thread has seen a new time and gone back to waiting.
struct TestClock {
    BatchProgress* progress = nullptr;
    std::int64_t now = 0;     // under the progress's lock
    std::uint64_t waits = 0;  // under the progress's lock
    std::condition_variable waiting;

    static std::int64_t now_ns(void* context) { return static_cast<TestClock*>(context)->now; }

    static void wait_until(void* context, std::unique_lock<std::mutex>& guard, std::condition_variable& wake,
                           std::int64_t /*deadline_ns*/) {
        auto* c = static_cast<TestClock*>(context);
        ++c->waits;
        c->waiting.notify_all();
        wake.wait(guard);
    }

    void attach(BatchProgress* p) {
        progress = p;
        p->clock = {now_ns, wait_until, this};
    }

    // Waits until the drawing thread is waiting for the nth time.
    void await_waits(std::uint64_t n) {
        std::unique_lock<std::mutex> guard(progress->lock);
        waiting.wait(guard, [&] { return waits >= n; });
    }

    // Moves the time and the counts; with `settle`, returns once the drawing thread has
    // seen them and waits again.
    void move_to(std::int64_t at, std::uint64_t files_done, std::uint64_t bytes_done, bool settle = true) {
        std::uint64_t before;
        {
            const std::lock_guard<std::mutex> guard(progress->lock);
            now = at;
            progress->files_done = files_done;
            progress->bytes_done = bytes_done;
            before = waits;
        }
        progress->wake.notify_all();
        if (settle) await_waits(before + 1);
    }
};

struct Step {
    std::int64_t at_ms;
    std::uint64_t files_done, bytes_done;
    const char* drawn;  // the line drawn at this step, "" for none
};

// One file of 192 MiB, started at 0: a line at once, then one at each step that is a
// whole interval after the last one drawn, with the counts of that moment (the bytes
// within the file too), the rate and the time left from the test's own clock.
constexpr Step STEPS[] = {
    {0, 0, 0, "0/1 files, 0 B of 192.0 MiB, 0 B/s, --:-- left"},
    {50, 0, 24 * MIB, ""},
    {99, 0, 40 * MIB, ""},
    {100, 0, 48 * MIB, "0/1 files, 48.0 MiB of 192.0 MiB, 480.0 MiB/s, 0:00 left"},
    {150, 0, 60 * MIB, ""},
    {230, 0, 92 * MIB, "0/1 files, 92.0 MiB of 192.0 MiB, 400.0 MiB/s, 0:00 left"},
    {329, 0, 120 * MIB, ""},
    {400, 0, 160 * MIB, "0/1 files, 160.0 MiB of 192.0 MiB, 400.0 MiB/s, 0:00 left"},
    {450, 1, 192 * MIB, ""},
};

TEST(ZelkitProgress, LinesFollowTheClockAtMostTenASecond) {
    test::TempDir dir;
    const std::string path = dir / "line";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    BatchProgress p;
    TestClock clock;
    clock.attach(&p);
    p.to = fd;
    p.files_total = 1;
    p.bytes_total = 192 * MIB;
    p.started_ns = 0;

    std::string expected;
    start_batch_progress(&p);
    ASSERT_TRUE(p.running);
    for (const Step& step : STEPS) {
        SCOPED_TRACE(step.at_ms);
        if (step.at_ms == 0)
            clock.await_waits(1);
        else
            clock.move_to(step.at_ms * MS, step.files_done, step.bytes_done);
        if (*step.drawn != '\0') expected += std::string("\r") + step.drawn + "\x1b[K";
        EXPECT_EQ(test::read_file(path).value_or(""), expected);
    }
    // The last counts are drawn at the end too, but within the rate: not before 500 ms.
    std::uint64_t waits_before_stop;
    {
        const std::lock_guard<std::mutex> guard(p.lock);
        waits_before_stop = clock.waits;
    }
    std::thread stopping([&] { stop_batch_progress(&p); });
    clock.await_waits(waits_before_stop + 1);
    EXPECT_EQ(test::read_file(path).value_or(""), expected) << "drawn at the end within the interval";
    clock.move_to(500 * MS, 1, 192 * MIB, false);
    stopping.join();
    expected += "\r1/1 files, 192.0 MiB of 192.0 MiB, 384.0 MiB/s, 0:00 left\x1b[K\r\x1b[K";
    EXPECT_EQ(test::read_file(path).value_or(""), expected);
    EXPECT_FALSE(p.running);
    ::close(fd);
}

}  // namespace
}  // namespace zel
