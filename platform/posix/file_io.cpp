#include "platform/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#if defined(__linux__)
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/file_io_shared.h"
#include "platform/posix/identity.h"
#include "platform/posix/sync.h"
#include "platform/write_gate.h"

namespace zel {

namespace {

int descriptor(FileHandle file) { return int(file); }

std::uint64_t modification_time(const struct stat& st) {
    return std::uint64_t(st.st_mtim.tv_sec) * 1'000'000'000u + std::uint64_t(st.st_mtim.tv_nsec);
}

// A failure with its cause where the system gave none: the test seam's faults fail as a
// device does, and a file that ends early has no error number at all (not the last one
// this thread happened to see).
bool failed_with(int error) {
    errno = error;
    return false;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// Opens an existing output for writing without truncating it (the checks come first),
// and without blocking, since a FIFO with no reader would hold the open, until one
// comes. Only a symbolic link that leads nowhere is created through, as before: a new
// output of its own is a pending file.
int open_existing_output(const char* path, bool wait_for_reader, bool* no_reader, bool* absent) {
    constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, FLAGS | O_NONBLOCK);
    struct stat name {};
    if (fd < 0 && errno == ENOENT && lstat(path, &name) == 0 && S_ISLNK(name.st_mode))
        fd = open(path, FLAGS | O_NONBLOCK | O_CREAT, 0666);
    *absent = fd < 0 && errno == ENOENT;
    *no_reader = fd < 0 && errno == ENXIO;
    if (*no_reader && wait_for_reader) {
        *no_reader = false;
        do fd = open(path, FLAGS);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The folder that holds the file the path leads to (through any links), for syncing;
// -1 when it cannot be found (a path through /proc), which costs nothing for a name
// that was there before the run.
int open_folder_of(const char* path) {
    char* real = realpath(path, nullptr);
    if (real == nullptr) return -1;
    char* slash = std::strrchr(real, '/');
    if (slash == real)
        slash[1] = '\0';
    else if (slash != nullptr)
        *slash = '\0';
    const int fd = slash != nullptr ? open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    std::free(real);
    return fd;
}

bool lock_output(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK; }

bool has_extended_attributes(int fd) {
#if defined(__linux__)
    return flistxattr(fd, nullptr, 0) > 0;
#else
    static_cast<void>(fd);
    return false;
#endif
}

// A pending file that can stand in for the existing output: same owner, same mode,
// and nothing else the rename would lose.
bool make_replacement(const char* path, const struct stat& earlier, PendingFile* file) {
    if (create_pending_file(path, file) != PendingCreate::ok) return false;
    const int fd = int(file->handle);
    struct stat made {};
    bool same = fstat(fd, &made) == 0 && lock_output(fd);
    if (same && (made.st_uid != earlier.st_uid || made.st_gid != earlier.st_gid))
        same = fchown(fd, earlier.st_uid, earlier.st_gid) == 0;
    same = same && fchmod(fd, earlier.st_mode & 07777) == 0 && fstat(fd, &made) == 0 &&
           made.st_mode == earlier.st_mode && made.st_uid == earlier.st_uid && made.st_gid == earlier.st_gid;
    if (!same) {
        abandon_pending_file(*file);
        close_pending_file(file);
    }
    return same;
}

OutputCreate prepare_existing(const char* path, int fd, const FileIdentity* forbidden, std::size_t forbidden_count,
                              OutputFile* out) {
    out->path = path;
    out->handle = fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) return OutputCreate::failed;
    for (std::size_t i = 0; i < forbidden_count; ++i)
        if (same_file(identity_of(st), forbidden[i])) return OutputCreate::failed;
    if (!S_ISREG(st.st_mode)) return OutputCreate::ok;
    out->regular = true;
    // Another run writing this file holds the lock; devices are never locked.
    if (!lock_output(fd)) return OutputCreate::failed;
    struct stat name {};
    out->path_is_its_name =
        lstat(path, &name) == 0 && S_ISREG(name.st_mode) && same_file(identity_of(name), identity_of(st));
    if (out->path_is_its_name && st.st_nlink == 1 && !has_extended_attributes(fd) &&
        make_replacement(path, st, &out->file)) {
        out->way = OutputWay::replacement;
        out->earlier = fd;
        out->earlier_identity = identity_of(st);
        out->handle = out->file.handle;
        return OutputCreate::ok;
    }
    // Nothing of this run is in the file before the truncation, so a failure up to
    // there leaves it be.
    out->way = OutputWay::in_place;
    out->file.folder = open_folder_of(path);
    if (out->file.folder < 0 && out_of_descriptors(errno)) return OutputCreate::no_resources;
    out->file.spare = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (out->file.spare < 0) return OutputCreate::no_resources;
    if (ftruncate(fd, 0) != 0) return OutputCreate::failed;
    return OutputCreate::ok;
}

}  // namespace

FileIdentity file_identity(const char* path) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return {};
    return identity_of(st);
}

FileIdentity stream_identity(FileHandle file) {
    struct stat st {};
    if (fstat(descriptor(file), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) return {};
    return identity_of(st);
}

InputOpen open_input(const char* path, InputFile* in) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return InputOpen::cannot_open;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = error;
        return InputOpen::cannot_open;
    }
    // A size of 0 with data behind it (/proc, /sys) says nothing of the real size.
    char probe;
    if (!S_ISREG(st.st_mode) || (st.st_size == 0 && pread(fd, &probe, 1, 0) != 0)) {
        close(fd);
        return InputOpen::not_regular;
    }
    in->handle = fd;
    in->size = std::uint64_t(st.st_size);
    in->identity = identity_of(st);
    in->modified = modification_time(st);
    in->mode = unsigned(st.st_mode) & 07777u;
    return InputOpen::ok;
}

bool short_of_handles() { return errno == EMFILE || errno == ENFILE; }

int last_error_number() { return errno; }

SystemError saved_system_error() { return SystemError(errno); }

void restore_system_error(SystemError error) { errno = int(error); }

bool input_unchanged(const InputFile& in) {
    const int fd = descriptor(in.handle);
    struct stat st {};
    char probe;
    return fstat(fd, &st) == 0 && std::uint64_t(st.st_size) == in.size && modification_time(st) == in.modified &&
           pread(fd, &probe, 1, off_t(in.size)) == 0;
}

OutputCreate create_output(const char* path, const FileIdentity* forbidden, std::size_t forbidden_count,
                           bool wait_for_reader, OutputFile* out) {
    bool no_reader = false, absent = false;
    const int fd = open_existing_output(path, wait_for_reader, &no_reader, &absent);
    OutputFile made;
    OutputCreate status = OutputCreate::ok;
    if (fd >= 0) {
        status = prepare_existing(path, fd, forbidden, forbidden_count, &made);
    } else if (absent) {
        made.path = path;
        made.regular = true;
        made.way = OutputWay::new_file;
        switch (create_pending_file(path, &made.file)) {
            case PendingCreate::ok: break;
            case PendingCreate::cannot_create: return OutputCreate::failed;
            case PendingCreate::no_resources: return OutputCreate::no_resources;
        }
        made.handle = made.file.handle;
        // Locked like any output, so that once named it is refused to a second run
        // for as long as this one holds it.
        if (!lock_output(int(made.handle))) status = OutputCreate::failed;
    } else {
        if (no_reader) return OutputCreate::no_reader;
        return out_of_descriptors(errno) ? OutputCreate::no_resources : OutputCreate::failed;
    }
    if (status != OutputCreate::ok) {
        // Nothing of this run is in a file written in place yet.
        if (made.way != OutputWay::in_place) discard_output(made);
        close_output_handles(&made);
        return status;
    }
    *out = made;
    return OutputCreate::ok;
}

bool read_at(FileHandle file, void* buf, std::size_t n, std::uint64_t offset) {
    const int fd = descriptor(file);
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        if (fault_on_read()) return failed_with(EIO);
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return failed_with(0);
        if (got < 0) return false;
        p += got;
        n -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

namespace {

// A descriptor set non-blocking by whoever shares it (a pipe's reader may do that to
// standard output) reports a full pipe as EAGAIN: wait for room rather than fail.
bool wait_writable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    for (;;) {
        const int n = poll(&ready, 1, -1);
        if (n > 0) return (ready.revents & (POLLERR | POLLNVAL)) == 0;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool write_pieces(int fd, const WritePiece* pieces, std::size_t count, bool faultable) {
    iovec iov[MAX_WRITE_PIECES];
    std::size_t n = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (pieces[i].size > 0) {
            if (n == MAX_WRITE_PIECES) return false;
            iov[n++] = {const_cast<void*>(pieces[i].data), pieces[i].size};
        }
    iovec* next = iov;
    while (n > 0) {
        if (faultable && fault_on_write()) return failed_with(EIO);
        ssize_t put = writev(fd, next, int(n));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_writable(fd)) return false;
            continue;
        }
        if (put <= 0) return false;
        // Step over what went out, including a piece written in part.
        while (put > 0 && std::size_t(put) >= next->iov_len) {
            put -= ssize_t(next->iov_len);
            ++next;
            --n;
        }
        if (put > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + put;
            next->iov_len -= std::size_t(put);
        }
    }
    return true;
}

bool write_data(int fd, const WritePiece* pieces, std::size_t count) {
    const bool ok = begin_output_write() && write_pieces(fd, pieces, count, true);
    end_output_write();
    return ok;
}

}  // namespace

bool write_all(FileHandle file, const void* buf, std::size_t n) {
    const WritePiece piece{buf, n};
    return write_data(descriptor(file), &piece, 1);
}

FileHandle standard_output() { return STDOUT_FILENO; }

// POSIX text mode is binary mode: the line end is "\n" itself.
bool write_text(FileHandle to, const char* text, std::size_t n) {
    const WritePiece piece{text, n};
    return write_pieces(descriptor(to), &piece, 1, false);
}

bool write_all_pieces(FileHandle file, const WritePiece* pieces, std::size_t count) {
    return write_data(descriptor(file), pieces, count);
}

void pause_briefly() {
    const timespec pause{0, 100'000};
    nanosleep(&pause, nullptr);
}

bool sync_descriptor(int fd, int (*sync)(int)) {
    if (fault_on_sync()) {
        errno = EIO;
        return false;
    }
    while (sync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool sync_output(const OutputFile& out) { return !out.regular || sync_descriptor(descriptor(out.handle), fsync); }

bool seal_output(OutputFile* out) {
    if (out->way == OutputWay::new_file || out->way == OutputWay::replacement) {
        out->handle = NO_FILE;
        return seal_pending_file(&out->file);
    }
    const bool closed = close(descriptor(out->handle)) == 0;
    out->handle = NO_FILE;
    return closed;
}

OutputKeep keep_output(OutputFile* out) {
    if (!out->regular) return OutputKeep::kept;
    if (out->way == OutputWay::in_place) {
        // A folder that cannot sync folders (EINVAL) has nothing more to give.
        if (out->file.folder >= 0 && !sync_descriptor(descriptor(out->file.folder), fsync) && errno != EINVAL)
            return OutputKeep::failed;
        // Still under a name: not unlinked, nor its folder removed, during the run.
        struct stat st {};
        const bool named = fstat(descriptor(out->file.spare), &st) == 0 && st.st_nlink > 0;
        return named ? OutputKeep::kept : OutputKeep::failed;
    }
    const FileIdentity* replaces = out->way == OutputWay::replacement ? &out->earlier_identity : nullptr;
    return commit_output(out, replaces);
}

void discard_output(const OutputFile& out) {
    // Only async-signal-safe calls.
    if (!out.regular) return;
    if (out.way != OutputWay::in_place) {
        abandon_pending_file(out.file);
        return;
    }
    const int fd = descriptor(out.handle >= 0 ? out.handle : out.file.spare);
    if (fd >= 0) {
        const int ignored = ftruncate(fd, 0);
        static_cast<void>(ignored);
        sync_descriptor(fd, fsync);
    }
    if (out.path_is_its_name) unlink(out.path);
    if (out.file.folder >= 0) sync_descriptor(descriptor(out.file.folder), fsync);
}

void close_output_handles(OutputFile* out) {
    if (out->handle != out->file.handle) close_quietly(out->handle);
    close_pending_file(&out->file);
    close_quietly(out->earlier);
    out->handle = out->earlier = NO_FILE;
}

void close_quietly(FileHandle file) {
    if (file >= 0) close(descriptor(file));
}

void ensure_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        // open takes the lowest free number, which is fd itself; anything else means
        // the system is in no state to run.
        if (opened != fd) _exit(127);
    }
}

SmallFileRead read_small_file(const char* path, char* buffer, std::size_t capacity, std::size_t* length) {
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SmallFileRead::cannot_open;
    const auto read_some = [](void* context, char* into, std::size_t room) -> long {
        ssize_t got;
        do got = read(*static_cast<int*>(context), into, room);
        while (got < 0 && errno == EINTR);
        return long(got);
    };
    const SmallFileRead status = read_small(read_some, &fd, buffer, capacity, length);
    close(fd);
    return status;
}

}  // namespace zel
