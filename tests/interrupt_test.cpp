// A run stopped from outside in mid-file: the status says which signal, and no
// half-written output is left behind, even where a file of that name existed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"

namespace zel {
namespace {

TEST(Interrupt, StoppedRunExitsWith128PlusSignalAndLeavesNoOutput) {
    const struct {
        int sig;
        bool output_existed;
    } cases[] = {{SIGINT, false}, {SIGTERM, true}, {SIGHUP, false}, {SIGINT, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sig) + (c.output_existed ? " over an existing output" : ""));
        test::TempDir dir;
        // 64 MiB of body is far more progress text than a pipe holds, so with standard
        // output unread the run blocks part-way through and is stopped there.
        const int fd = open((dir / "in").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
        if (c.output_existed) test::write_file(dir / "out", "earlier content");
        test::ChildSpec spec;
        spec.args = {"e", "in", "out"};
        spec.env = {{"ZEL_KEY", "0011223344556677"}};
        spec.dir = dir.path();
        spec.trigger = test::Trigger::first_output;
        spec.signal_number = c.sig;
        const test::ChildResult r = test::run_zel(spec);
        EXPECT_EQ(r.status, 128 + c.sig);
        EXPECT_FALSE(r.out.empty());  // it had started
        EXPECT_EQ(r.out.find(" 100%\n"), std::string::npos);
        EXPECT_EQ(test::read_file(dir / "out"), std::nullopt);
    }
}

}  // namespace
}  // namespace zel
