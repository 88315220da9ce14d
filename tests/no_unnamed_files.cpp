// Loaded into the program (LD_PRELOAD) to stand for a file system without unnamed
// files: an open with O_TMPFILE is refused as such a file system refuses it, so that
// the run takes its other way, a hidden name in the output's folder. With
// ZEL_TEST_NO_LINKS set it stands for one without hard links and without a rename
// that refuses a taken name too (renameat2's RENAME_NOREPLACE), so that a new name is
// given by the last way, a look and a rename.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <cstdarg>
#include <cstdlib>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int open_at(const char* symbol, int folder, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    const auto real = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, symbol));
    return real(folder, path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int openat(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at("openat", folder, path, flags, mode);
}

extern "C" int openat64(int folder, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_at("openat64", folder, path, flags, mode);
}

namespace {

bool no_links() {
    static const bool set = std::getenv("ZEL_TEST_NO_LINKS") != nullptr;
    return set;
}

}  // namespace

extern "C" int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) {
    if (no_links()) {
        errno = EPERM;
        return -1;
    }
    using LinkAt = int (*)(int, const char*, int, const char*, int);
    const auto real = reinterpret_cast<LinkAt>(dlsym(RTLD_NEXT, "linkat"));
    return real(from_folder, from, to_folder, to, flags);
}

extern "C" long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (long& value : a) value = va_arg(args, long);
    va_end(args);
    if (number == SYS_renameat2 && no_links()) {
        errno = EINVAL;
        return -1;
    }
    using Syscall = long (*)(long, ...);
    const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
