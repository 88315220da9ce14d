// Loaded into the program (LD_PRELOAD) so that a test can stop a run at a moment of
// its own choosing rather than one the machine's speed picks: the first read of the
// file whose path ends in ZEL_TEST_HOLD_NAME at or past ZEL_TEST_HOLD_OFFSET creates
// ZEL_TEST_HOLD_GATE.held and waits, before reading, until ZEL_TEST_HOLD_GATE exists.
// Every later read goes straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

std::atomic<bool> held{false};

bool names_the_held_file(int fd) {
    const char* name = getenv("ZEL_TEST_HOLD_NAME");
    if (name == nullptr || *name == '\0') return false;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const std::size_t length = strlen(name);
    return std::size_t(n) >= length && strcmp(path + n - length, name) == 0;
}

void hold_if_asked(int fd, off_t offset) {
    const char* gate = getenv("ZEL_TEST_HOLD_GATE");
    const char* from = getenv("ZEL_TEST_HOLD_OFFSET");
    if (gate == nullptr || held.load() || offset < (from != nullptr ? atoll(from) : 0) || !names_the_held_file(fd))
        return;
    if (held.exchange(true)) return;
    const std::string marker = std::string(gate) + ".held";
    const int made = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
    const timespec pause{0, 1'000'000};
    while (access(gate, F_OK) != 0) nanosleep(&pause, nullptr);
}

using Pread = ssize_t (*)(int, void*, size_t, off_t);

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
    static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
    hold_if_asked(fd, offset);
    return real(fd, buf, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
    static const auto real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread64"));
    hold_if_asked(fd, offset);
    return real(fd, buf, n, offset);
}
