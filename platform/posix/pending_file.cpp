// Pending files on POSIX systems: an O_TMPFILE file of the folder where the system
// has them, linked in at the commit; elsewhere a hidden name in the folder, renamed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "platform/posix/identity.h"
#include "platform/posix/sync.h"

namespace zel {

namespace {

int descriptor(FileHandle file) { return int(file); }

// The name after the last slash; empty for a path that ends in one.
const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// The folder part of path, opened for reading (fsync needs that).
int open_folder(const char* path) {
    const char* base = base_name(path);
    if (base == path) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char folder[4096];
    std::size_t length = std::size_t(base - path - 1);
    if (length == 0) length = 1;  // "/name": the root
    if (length >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    return open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// ".NAME.zel-XXXXXX", NAME cut so that the whole stays within a file name's limit;
// the suffix differs between tries and between processes.
void make_hidden_name(const char* base, unsigned attempt, char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long mix = static_cast<unsigned long>(now.tv_nsec) * 2654435761u ^
                        static_cast<unsigned long>(getpid()) << 16 ^ attempt * 40503u;
    char suffix[7];
    constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 6; ++i, mix /= 36) suffix[i] = DIGITS[mix % 36];
    suffix[6] = '\0';
    std::snprintf(name, HIDDEN_NAME_BYTES, ".%.200s.zel-%s", base, suffix);
}

// A name in the folder for the file behind fd, which has none: with AT_EMPTY_PATH
// where the process may, else through its /proc entry.
int link_unnamed(int fd, int folder, const char* name) {
    if (linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    char proc_path[40];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc_path, folder, name, AT_SYMLINK_FOLLOW);
}

// Renames from to a name that must be free: renameat2's no-replace where the file
// system has it, else a link and an unlink, else (no hard links) a look and a rename
// under the folder's lock, which every run of these programs takes for that step, so
// that two of them cannot both find the name free and both claim it.
int rename_to_free_name(int folder, const char* from, const char* to) {
#if defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
    if (syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
#endif
    if (linkat(folder, from, folder, to, 0) == 0) {
        // A hidden name the unlink leaves holds the same, whole file.
        unlinkat(folder, from, 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return -1;
    // A file system without locks leaves the look and the rename as they were.
    const bool locked = flock(folder, LOCK_EX) == 0;
    struct stat st {};
    int renamed = -1;
    if (fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        errno = EEXIST;
    else
        renamed = renameat(folder, from, folder, to);
    const int error = errno;
    if (locked) flock(folder, LOCK_UN);
    errno = error;
    return renamed;
}

int written_file(const PendingFile& file) { return descriptor(file.handle >= 0 ? file.handle : file.spare); }

bool sync_folder(int folder) {
    // A file system that cannot sync folders (EINVAL) has nothing more to give.
    return sync_descriptor(folder, fsync) || errno == EINVAL;
}

}  // namespace

namespace {

bool usable_name(const char* base) {
    return *base != '\0' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0;
}

// The file in an open folder; an unnamed one with its mode from the start, and with
// no second handle when one_handle. The folder is the caller's to close on a failure.
PendingCreate create_in(int folder, const char* base, unsigned mode, bool one_handle, PendingFile* file) {
    PendingFile made;
    made.folder = folder;
    int fd = -1;
#ifdef O_TMPFILE
    fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t(mode));
    made.unnamed = fd >= 0;
    // Refused by a file system without unnamed files (EOPNOTSUPP, or EISDIR from an
    // older kernel); any other failure would meet a named file too.
    const bool try_named = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
#else
    const bool try_named = true;
#endif
    for (unsigned attempt = 0; try_named && fd < 0 && attempt < 100; ++attempt) {
        make_hidden_name(base, attempt, made.hidden_name);
        fd = openat(folder, made.hidden_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return out_of_descriptors(errno) ? PendingCreate::no_resources : PendingCreate::cannot_create;
    // Locked for as long as it is open (the spare keeps the lock past the seal), so
    // that a later run removing what stopped runs left can tell this one, whose writer
    // is alive, from theirs. A file system without locks has no such look.
    if (!made.unnamed) static_cast<void>(flock(fd, LOCK_EX | LOCK_NB));
    made.handle = fd;
    if (!(one_handle && made.unnamed)) {
        made.spare = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (made.spare < 0) {
            abandon_pending_file(made);
            close_quietly(made.handle);
            return PendingCreate::no_resources;
        }
    }
    *file = made;
    return PendingCreate::ok;
}

bool one_handle(const PendingFile& file) { return file.unnamed && file.spare < 0; }

}  // namespace

PendingCreate create_pending_file(const char* path, PendingFile* file) {
    *file = PendingFile{};
    const char* base = base_name(path);
    if (!usable_name(base)) return PendingCreate::cannot_create;
    const int folder = open_folder(path);
    if (folder < 0) return out_of_descriptors(errno) ? PendingCreate::no_resources : PendingCreate::cannot_create;
    const PendingCreate made = create_in(folder, base, 0666, false, file);
    if (made != PendingCreate::ok) close(folder);
    return made;
}

PendingCreate create_pending_file_in(FileHandle folder, const char* path, unsigned mode, PendingFile* file) {
    *file = PendingFile{};
    const char* base = base_name(path);
    if (!usable_name(base)) return PendingCreate::cannot_create;
    const PendingCreate made = create_in(descriptor(folder), base, mode, true, file);
    file->borrowed_folder = made == PendingCreate::ok;
    return made;
}

bool sync_pending_file(const PendingFile& file) { return sync_descriptor(written_file(file), fsync); }

bool seal_pending_file(PendingFile* file) {
    // The one handle of an unnamed file names it first.
    if (file->handle < 0 || (one_handle(*file) && !file->named)) return true;
    const bool closed = close(descriptor(file->handle)) == 0;
    file->handle = NO_FILE;
    return closed;
}

PendingCommit commit_pending_file(PendingFile* file, const char* path, const FileIdentity* replaces,
                                  bool durable_name) {
    const int folder = descriptor(file->folder);
    const int fd = written_file(*file);
    const char* name = base_name(path);
    bool replace = false;
    if (replaces != nullptr) {
        struct stat there {};
        if (fstatat(folder, name, &there, AT_SYMLINK_NOFOLLOW) == 0) {
            if (!same_file(identity_of(there), *replaces)) return PendingCommit::name_taken;
            replace = true;
        } else if (errno != ENOENT) {
            return PendingCommit::failed;
        }
    }
    if (file->unnamed && !replace) {
        if (link_unnamed(fd, folder, name) != 0)
            return errno == EEXIST ? PendingCommit::name_taken : PendingCommit::failed;
    } else {
        if (file->unnamed) {
            // rename replaces; linkat does not: a hidden name first, for a moment,
            // locked before it exists, as a named pending file is, so that a clean-up
            // of stopped runs' names running meanwhile leaves it alone.
            static_cast<void>(flock(fd, LOCK_EX | LOCK_NB));
            int linked = -1;
            for (unsigned attempt = 0; linked != 0 && attempt < 100; ++attempt) {
                make_hidden_name(name, attempt, file->hidden_name);
                linked = link_unnamed(fd, folder, file->hidden_name);
                if (linked != 0 && errno != EEXIST) break;
            }
            if (linked != 0) {
                file->hidden_name[0] = '\0';
                return PendingCommit::failed;
            }
        }
        const int renamed = replace ? renameat(folder, file->hidden_name, folder, name)
                                    : rename_to_free_name(folder, file->hidden_name, name);
        if (renamed != 0) return errno == EEXIST ? PendingCommit::name_taken : PendingCommit::failed;
        file->hidden_name[0] = '\0';
    }
    file->named = true;
    file->name = name;
    if (durable_name && !sync_folder(folder)) return PendingCommit::failed;
    if (file->borrowed_folder) return PendingCommit::ok;
    // The name must still lead to the file: a folder removed meanwhile takes it along.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) return PendingCommit::failed;
    return PendingCommit::ok;
}

bool remove_stale_pending_file(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == ENOENT;
    bool removed = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
        // Only while the name still leads to the file looked at.
        struct stat mine {
        }, there{};
        removed = fstat(fd, &mine) == 0 && lstat(path, &there) == 0 && mine.st_dev == there.st_dev &&
                  mine.st_ino == there.st_ino && unlink(path) == 0;
    }
    close(fd);
    return removed;
}

void abandon_pending_file(const PendingFile& file) {
    // Only async-signal-safe calls. The data goes first, so that a name the unlink
    // cannot remove leads to nothing; then every name the run made, then the folder's
    // record of that, made durable.
    const int fd = written_file(file);
    const int folder = descriptor(file.folder);
    if (fd < 0 && folder >= 0 && file.named) {
        // Its one handle closed (and failed) once it was named.
        unlinkat(folder, file.name, 0);
        sync_folder(folder);
        return;
    }
    if (fd < 0 || folder < 0) return;
    const bool has_name = file.named || file.hidden_name[0] != '\0';
    if (!has_name) return;  // unnamed: it goes with the process
    const int ignored = ftruncate(fd, 0);
    static_cast<void>(ignored);
    sync_descriptor(fd, fsync);
    struct stat mine {
    }, there{};
    if (file.named && fstat(fd, &mine) == 0 && fstatat(folder, file.name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(identity_of(mine), identity_of(there)))
        unlinkat(folder, file.name, 0);
    if (file.hidden_name[0] != '\0') unlinkat(folder, file.hidden_name, 0);
    sync_folder(folder);
}

void close_pending_file(PendingFile* file) {
    close_quietly(file->handle);
    close_quietly(file->spare);
    if (!file->borrowed_folder) close_quietly(file->folder);
    file->handle = file->spare = file->folder = NO_FILE;
}

}  // namespace zel
