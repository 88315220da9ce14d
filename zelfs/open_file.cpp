#include "zelfs/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "zelfs/read_ahead.h"

namespace zel {

namespace {

std::int64_t view_memory_ns = 1'000'000'000;

// A file replaced (or changed) since the kernel was told of its name may be longer or
// shorter than the size it holds, and the kernel's cached reads stop at that size: such
// a file is read past the page cache this once (FUSE's direct I/O), so that its next
// open shows it whole and as it is now. Stateless: whatever changed longer ago than the
// kernel holds anything is shown by its fresh attributes anyway.
bool changed_lately(int fd) {
    struct stat st {};
    timespec now{};
    if (fstat(fd, &st) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return true;
    const std::int64_t changed = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    const std::int64_t at = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return at - changed < view_memory_ns;
}

}  // namespace

void set_view_memory_ns(std::int64_t ns) { view_memory_ns = ns; }

int open_view_file(const Source& source, const std::string& relative, OpenFile** open) {
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    if (!S_ISREG(entry.st.st_mode)) return -EINVAL;
    const int fd = open_beneath(source, entry.source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    auto* file = new OpenFile;
    file->fd = fd;
    file->changed_lately = changed_lately(fd);
    if (entry.shown == Shown::decoded || entry.shown == Shown::encoded) {
        const int status = entry.shown == Shown::decoded
                               ? zel_reader_open_fd(fd, source.key.data(), &file->reader)
                               : zel_encoding_reader_open_fd(fd, source.key.data(), &file->reader);
        if (status != ZEL_OK) {
            close(fd);
            delete file;
            // Changed since it was looked up: no longer what the view showed.
            return status == ZEL_CANNOT_OPEN ? -ENOENT : -EIO;
        }
        file->ahead = new_read_ahead(file->reader, fd, entry.shown == Shown::encoded ? ZEL_HEADER_BYTES : 0);
    }
    *open = file;
    return 0;
}

int read_open_file(const OpenFile& open, char* out, std::size_t size, off_t offset) {
    size = std::min<std::size_t>(size, INT_MAX);
    if (offset < 0) return -EINVAL;
    if (open.ahead != nullptr) return read_ahead_pread(open.ahead, out, size, std::uint64_t(offset));
    if (open.reader != nullptr) {
        std::size_t got = 0;
        const int status = zel_reader_pread(open.reader, out, size, std::uint64_t(offset), &got);
        return status == ZEL_OK ? int(got) : -EIO;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(open.fd, out + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) break;
        done += std::size_t(got);
    }
    return int(done);
}

int open_file_stat(const OpenFile& open, struct stat* st) {
    if (fstat(open.fd, st) != 0) return -errno;
    if (open.reader != nullptr) st->st_size = off_t(zel_reader_size(open.reader));
    return 0;
}

void close_open_file(OpenFile* open) {
    if (open == nullptr) return;
    free_read_ahead(open->ahead);
    zel_reader_close(open->reader);
    if (open->node == nullptr) close(open->fd);
    delete open;
}

}  // namespace zel
