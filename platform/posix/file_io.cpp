#include "platform/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fault_seam.h"
#include "platform/posix/sync.h"
#include "platform/write_gate.h"

namespace zel {

namespace {

int descriptor(FileHandle file) { return int(file); }

FileIdentity identity_of(const struct stat& st) { return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)}; }

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}

// Opens the output for writing without truncating it (the checks come first), and
// without blocking, since a FIFO with no reader would hold the open, until one comes.
int open_output(const char* path, bool wait_for_reader, bool* no_reader) {
    constexpr int FLAGS = O_WRONLY | O_CLOEXEC | O_NOCTTY;
    int fd = open(path, FLAGS | O_CREAT | O_NONBLOCK, 0666);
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
// -1 when it cannot be opened, which only costs the folder's sync.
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

bool prepare_output(const char* path, int fd, const FileIdentity* forbidden, std::size_t forbidden_count,
                    OutputFile* out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    for (std::size_t i = 0; i < forbidden_count; ++i)
        if (same_file(identity_of(st), forbidden[i])) return false;
    out->handle = fd;
    out->regular = S_ISREG(st.st_mode);
    out->path = path;
    if (!out->regular) return true;
    // Another run writing this file holds the lock; devices are never locked.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    struct stat name {};
    out->path_is_its_name =
        lstat(path, &name) == 0 && S_ISREG(name.st_mode) && same_file(identity_of(name), identity_of(st));
    out->folder = open_folder_of(path);
    return true;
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
        close(fd);
        return InputOpen::cannot_open;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return InputOpen::not_regular;
    }
    in->handle = fd;
    in->size = std::uint64_t(st.st_size);
    in->identity = identity_of(st);
    return InputOpen::ok;
}

OutputCreate create_output(const char* path, const FileIdentity* forbidden, std::size_t forbidden_count,
                           bool wait_for_reader, OutputFile* out) {
    bool no_reader = false;
    const int fd = open_output(path, wait_for_reader, &no_reader);
    if (fd < 0) return no_reader ? OutputCreate::no_reader : OutputCreate::failed;
    OutputFile made;
    // Nothing of this run is in the file before the truncation, so a failure up to
    // there leaves it be.
    if (!prepare_output(path, fd, forbidden, forbidden_count, &made) || (made.regular && ftruncate(fd, 0) != 0)) {
        close(fd);
        close_file(made.folder);
        return OutputCreate::failed;
    }
    *out = made;
    return OutputCreate::ok;
}

bool read_at(FileHandle file, void* buf, std::size_t n, std::uint64_t offset) {
    const int fd = descriptor(file);
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        if (fault_on_read()) return false;
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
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
        if (faultable && fault_on_write()) return false;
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

void stop_output_writes() {
    close_output_writes();
    // A write to a file ends in its own time; one that hangs (a dead network file
    // system) is not waited for past a few seconds.
    const timespec pause{0, 100'000};
    for (int waited = 0; output_writes_elsewhere() > 0 && waited < 30'000; ++waited) nanosleep(&pause, nullptr);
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

bool sync_output(const OutputFile& out) {
    if (!out.regular) return true;
    if (!sync_descriptor(descriptor(out.handle), fsync)) return false;
    // A folder whose file system cannot sync folders (EINVAL) has nothing more to give.
    return out.folder < 0 || sync_descriptor(descriptor(out.folder), fsync) || errno == EINVAL;
}

bool close_output(OutputFile* out) {
    // The close reports a failure of the last writes on some file systems; the second
    // descriptor keeps the file within reach should it do so.
    const int spare = out->regular ? dup(descriptor(out->handle)) : -1;
    const bool closed = close(descriptor(out->handle)) == 0;
    out->handle = spare;
    return closed;
}

void destroy_output_content(const OutputFile& out) {
    if (!out.regular) return;
    if (out.handle >= 0) {
        const int ignored = ftruncate(descriptor(out.handle), 0);
        static_cast<void>(ignored);
    }
    if (out.path_is_its_name) unlink(out.path);
}

void release_output(OutputFile* out) {
    close_file(out->handle);
    close_file(out->folder);
    out->handle = NO_FILE;
    out->folder = NO_FILE;
}

void close_file(FileHandle file) {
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
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SmallFileRead::cannot_open;
    std::size_t got_total = 0;
    SmallFileRead status = SmallFileRead::ok;
    for (;;) {
        // One byte of room beyond capacity tells a file that is too long.
        char probe;
        char* into = got_total < capacity ? buffer + got_total : &probe;
        const std::size_t room = got_total < capacity ? capacity - got_total : 1;
        const ssize_t got = read(fd, into, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            status = SmallFileRead::failed;
            break;
        }
        if (got == 0) break;
        if (into == &probe) {
            status = SmallFileRead::too_long;
            break;
        }
        got_total += std::size_t(got);
    }
    close(fd);
    *length = got_total;
    return status;
}

}  // namespace zel
