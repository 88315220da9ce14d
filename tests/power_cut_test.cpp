// A power cut at the moment the program exits: the output is on an ext4 file system
// in an image on a loop device, and the image is copied the moment the run ends, which
// keeps what had reached the device and loses what the system still held. The copy is
// checked (e2fsck replays its journal) and mounted read-only: a run that failed or was
// stopped has left nothing of its output there, and one that succeeded its whole
// output. Root only, where loop devices can be had; skipped with the reason elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/run_binary.h"
#include "tests/temp_dir.h"
#include "tests/vectors.h"

namespace zel {
namespace {

bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Why loop-mounted file systems cannot be had here, or "" when they can.
std::string why_no_loop_mounts(const test::TempDir& dir) {
    if (test::running_under_emulator()) return "the program runs under an emulator";
    if (geteuid() != 0) return "mounting needs root";
    for (const char* tool : {"mkfs.ext4", "e2fsck", "mount", "umount", "losetup"})
        if (!shell(std::string("command -v ") + tool)) return std::string(tool) + " is not installed";
    const std::string image = dir / "probe.img", at = dir / "probe";
    const bool mounted = shell("truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image) &&
                         std::filesystem::create_directory(at) && shell("mount -o loop " + image + " " + at);
    if (!mounted) return "a loop device cannot be mounted here";
    shell("umount " + at);
    return "";
}

// The output's file system: an image of 48 MiB, its journal committed only when a
// run asks (commit=60), so that what a sync did not make durable is surely lost.
struct Device {
    std::string image, at;
};

bool make_device(const test::TempDir& dir, const std::string& name, Device* device) {
    device->image = dir / (name + ".img");
    device->at = dir / name;
    std::filesystem::create_directory(device->at);
    return shell("truncate -s 48M " + device->image + " && mkfs.ext4 -q -F " + device->image) &&
           shell("mount -o loop,commit=60 " + device->image + " " + device->at);
}

struct Copy {
    std::string at;  // mounted read-only there; "" when that failed
};

// The image as a power cut now would leave it, checked and mounted read-only. The
// live file system is unmounted after the copy.
Copy cut_power(const Device& device) {
    const std::string copy = device.image + ".copy";
    const bool copied = shell("cp --sparse=always " + device.image + " " + copy);
    shell("umount " + device.at);
    Copy result;
    if (!copied) return result;
    // 0: clean; 1: errors fixed (the journal replayed). More is a broken file system.
    const int checked = std::system(("e2fsck -fy " + copy + " >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) <= 1) << "e2fsck status " << checked;
    const std::string at = device.at + ".copy";
    std::filesystem::create_directory(at);
    if (shell("mount -o loop,ro " + copy + " " + at)) result.at = at;
    return result;
}

// Every name on the copy but lost+found, with its size.
std::map<std::string, std::uintmax_t> names_on(const Copy& copy) {
    std::map<std::string, std::uintmax_t> names;
    for (const auto& entry : std::filesystem::directory_iterator(copy.at)) {
        const std::string name = entry.path().filename();
        if (name == "lost+found") continue;
        names[name] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return names;
}

TEST(PowerCut, AtTheExitOfAFailedRunNothingOfTheOutputComesBack) {
    test::TempDir dir;
    const std::string why = why_no_loop_mounts(dir);
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    // Inputs on the host side: one too big for the device, one that fits.
    const int fd = open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 96 << 20), 0);
    close(fd);
    test::write_file(dir / "fits", test::as_string(test::random_bytes(4 << 20, 16)));
    test::ChildSpec reference;
    reference.args = {"e", dir / "fits", dir / "expected"};
    reference.env = {{"ZEL_KEY", "0011223344556677"}};
    ASSERT_EQ(test::run_zel(reference).status, 0);

    using Names = std::map<std::string, std::uintmax_t>;
    const struct {
        const char* name;
        const char* input;
        std::function<void(const Device&)> before;  // made durable before the run
        int signal;                                 // sent once the run has begun
        int status;                                 // or the signal it ends by
        Names left;                                 // on the copy, with sizes
    } cases[] = {
        {"device full, new output", "huge", nullptr, 0, 3, {}},
        {"device full, existing output",
         "huge",
         [](const Device& d) { test::write_file(d.at + "/out", "earlier content"); },
         0,
         3,
         {{"out", 15}}},
        {"device full, written in place through a link",
         "huge",
         [](const Device& d) {
             test::write_file(d.at + "/target", "earlier content");
             EXPECT_EQ(symlink("target", (d.at + "/out").c_str()), 0);
         },
         0,
         3,
         {{"out", 0}, {"target", 0}}},
        {"SIGTERM in mid-run, new output", "huge", nullptr, SIGTERM, SIGTERM, {}},
        {"SIGKILL in mid-run, new output", "huge", nullptr, SIGKILL, SIGKILL, {}},
        {"SIGKILL in mid-run, existing output",
         "huge",
         [](const Device& d) { test::write_file(d.at + "/out", "earlier content"); },
         SIGKILL,
         SIGKILL,
         {{"out", 15}}},
        {"success", "fits", nullptr, 0, 0, {{"out", (4 << 20) + 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        ASSERT_TRUE(make_device(dir, "device", &device));
        if (c.before) {
            c.before(device);
        }
        ASSERT_TRUE(shell("sync -f " + device.at));
        test::ChildSpec spec;
        spec.args = {"e", dir / c.input, device.at + "/out"};
        spec.env = {{"ZEL_KEY", "0011223344556677"}};
        if (c.signal != 0) {
            // A pipe of one page holds the first flush of progress only: the run
            // waits there, part-way, for the signal.
            spec.stdout_pipe_bytes = 4096;
            spec.trigger = test::Trigger::first_output;
            spec.signals = {c.signal};
        }
        const test::ChildResult r = test::run_zel(spec);
        const Copy copy = cut_power(device);
        EXPECT_EQ(c.signal != 0 ? r.term_signal : r.status, c.status);
        ASSERT_FALSE(copy.at.empty()) << "the copy could not be mounted";
        EXPECT_EQ(names_on(copy), c.left);
        if (c.status == 0) {
            EXPECT_EQ(test::read_file(copy.at + "/out"), test::read_file(dir / "expected"));
        }
        shell("umount " + copy.at);
        std::filesystem::remove(device.image + ".copy");
        std::filesystem::remove(device.image);
    }
}

}  // namespace
}  // namespace zel
