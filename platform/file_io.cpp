/*
 * Opens a run's input and output and moves whole buffers through their descriptors. open_input
 * records the input's device and inode, which create_output compares with its own file before
 * truncating it. The write functions share write_pieces, which loops until everything is out; a
 * failed transfer may already have moved part of the data.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault_seam.h"

namespace zel {

InputOpen open_input(const char* path, InputFile* in) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return InputOpen::cannot_open;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return InputOpen::cannot_open;
    }
    // O_NONBLOCK lets the open of a FIFO without a writer return, so that it gets as far as this
    // check.
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return InputOpen::not_regular;
    }
    in->fd = fd;
    in->size = std::uint64_t(st.st_size);
    in->device = st.st_dev;
    in->inode = st.st_ino;
    return InputOpen::ok;
}

bool create_output(const char* path, const InputFile& in, OutputFile* out) {
    // No O_TRUNC here: the identity check must come before anything is changed.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) return false;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || (st.st_dev == in.device && st.st_ino == in.inode)) {
        close(fd);
        return false;
    }
    const bool regular = S_ISREG(st.st_mode);
    // A pipe or terminal has no length to cut, and ftruncate would fail on it.
    if (regular && ftruncate(fd, 0) != 0) {
        close(fd);
        return false;
    }
    out->fd = fd;
    out->regular = regular;
    // Only the pointer is kept: the string must stay valid until discard_output has used it.
    out->path = path;
    return true;
}

bool read_at(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        if (fault_on_read()) return false;
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        // 0 means the file ended before n bytes were read: a failure, with buf perhaps partly
        // filled.
        if (got <= 0) return false;
        p += got;
        n -= std::size_t(got);
        offset += std::uint64_t(got);
    }
    return true;
}

namespace {

bool write_pieces(int fd, const WritePiece* pieces, std::size_t count, bool faultable) {
    iovec iov[MAX_WRITE_PIECES];
    std::size_t n = 0;
    // Empty pieces are dropped: if only those were left, writev would return 0, which counts as a
    // failure below.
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
        if (put <= 0) return false;
        // Step over what went out, including a piece written in part.
        while (put > 0 && std::size_t(put) >= next->iov_len) {
            put -= ssize_t(next->iov_len);
            ++next;
            --n;
        }
        // With pieces of 4 and 8 bytes and put at 6, the loop above passes the first and leaves 2,
        // so the second resumes 2 bytes in with 6 to go.
        if (put > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + put;
            next->iov_len -= std::size_t(put);
        }
    }
    return true;
}

}  // namespace

bool write_all(int fd, const void* buf, std::size_t n) {
    const WritePiece piece{buf, n};
    return write_pieces(fd, &piece, 1, true);
}

bool write_all_outside_fault_seam(int fd, const void* buf, std::size_t n) {
    const WritePiece piece{buf, n};
    return write_pieces(fd, &piece, 1, false);
}

bool write_all_pieces(int fd, const WritePiece* pieces, std::size_t count) {
    return write_pieces(fd, pieces, count, true);
}

bool sync_output(const OutputFile& out) {
    // fsync fails on a pipe or a terminal, so these count as synced.
    if (!out.regular) return true;
    while (fsync(out.fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

void discard_output(OutputFile* out) {
    if (out->fd >= 0) close(out->fd);
    if (out->regular && out->path != nullptr) unlink(out->path);
    out->fd = -1;
}

void close_file(int fd) {
    if (fd >= 0) close(fd);
}

void ensure_standard_descriptors() {
    // Upwards, so that every number below fd is already open: with 1 and 2 closed, the first open
    // returns 1 and the next 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        // open takes the lowest free number, which is fd itself; anything else means
        // the system is in no state to run.
        if (opened != fd) _exit(127);
    }
}

}  // namespace zel
