// Loaded into the program (LD_PRELOAD) by the tests of the end of a run: the close of
// a regular file open for writing (the output) says so on standard error and then
// takes a while, so that a signal can be sent while the run is in it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern "C" int close(int fd) {
    using Close = int (*)(int);
    static const Close real_close = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        constexpr char NOTE[] = "closing the output\n";
        if (write(2, NOTE, sizeof NOTE - 1) < 0) return -1;
        const timespec pause{0, 300'000'000};
        nanosleep(&pause, nullptr);
    }
    return real_close(fd);
}
