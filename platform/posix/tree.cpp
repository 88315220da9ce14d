#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/identity.h"

namespace zel {

namespace {

EntryInfo info_of(const struct stat& st) {
    EntryInfo info;
    if (S_ISREG(st.st_mode))
        info.kind = EntryKind::file;
    else if (S_ISDIR(st.st_mode))
        info.kind = EntryKind::folder;
    else if (S_ISLNK(st.st_mode))
        info.kind = EntryKind::link;
    else
        info.kind = EntryKind::special;
    info.size = std::uint64_t(st.st_size);
#if defined(__APPLE__)
    info.modified_ns = std::int64_t(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
    info.modified_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
    info.mode = unsigned(st.st_mode) & 07777u;
    info.identity = identity_of(st);
    return info;
}

// Read before any thread starts, since reading it means setting it.
const unsigned UMASK_AT_START = [] {
    // umask returns the mask it replaces, so the second call puts the old one back.
    const mode_t mask = umask(022);
    umask(mask);
    return unsigned(mask);
}();

// The part of a path that does not exist yet, added to a resolved one: a folder made
// for it is a real folder, never a link, so its ".." is the part before it, as written.
void append_lexically(std::string* resolved, const std::string& tail) {
    for (std::size_t start = 0; start < tail.size();) {
        std::size_t end = tail.find('/', start);
        if (end == std::string::npos) end = tail.size();
        const std::string_view part(tail.data() + start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            const std::size_t slash = resolved->find_last_of('/');
            resolved->resize(slash == 0 || slash == std::string::npos ? 1 : slash);
            continue;
        }
        if (resolved->back() != '/') *resolved += '/';
        resolved->append(part);
    }
}

}  // namespace

EntryInfo entry_info(const char* path, bool follow) {
    struct stat st {};
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return {};
    return info_of(st);
}

EntryInfo open_entry_info(FileHandle file) {
    struct stat st {};
    if (fstat(int(file), &st) != 0) return {};
    return info_of(st);
}

bool set_modified_time(FileHandle file, std::int64_t modified_ns) {
    constexpr std::int64_t NS = 1'000'000'000;
    // Floor division, so that a time before 1970 keeps its nanoseconds in [0, 1 s).
    std::int64_t seconds = modified_ns / NS, nanoseconds = modified_ns % NS;
    if (nanoseconds < 0) {
        nanoseconds += NS;
        --seconds;
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), long(nanoseconds)}};
    return futimens(int(file), times) == 0;
}

FileHandle open_folder_for_looks(const char* path) {
    const int fd = open(*path == '\0' ? "." : path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? NO_FILE : FileHandle(fd);
}

EntryInfo entry_info_in(FileHandle folder, const std::string& path, bool follow) {
    const std::size_t name = last_name_start(path);
    if (folder == NO_FILE || name == path.size()) return entry_info(path.c_str(), follow);
    struct stat st {};
    if (fstatat(int(folder), path.c_str() + name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return {};
    return info_of(st);
}

EntryInfo input_entry_info(const InputFile& in) {
    EntryInfo info;
    info.kind = EntryKind::file;
    info.size = in.size;
    info.modified_ns = std::int64_t(in.modified);
    info.mode = in.mode;
    info.identity = in.identity;
    return info;
}

PathFit path_fit(const std::string& path) {
    if (path.size() >= PATH_MAX) return PathFit::path_too_long;
    for (std::size_t start = 0; start < path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end - start > NAME_MAX) return PathFit::name_too_long;
        start = end + 1;
    }
    return PathFit::fits;
}

bool folder_entries(const char* path, std::vector<FolderEntry>* entries) {
    DIR* folder = opendir(path);
    if (folder == nullptr) return false;
    // readdir returns null both at the end and on an error; errno tells the two apart.
    errno = 0;
    while (const dirent* entry = readdir(folder)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        // Stays "missing" when the file system reports no type (DT_UNKNOWN), so here it means a
        // kind not known, not an absent entry.
        EntryKind kind = EntryKind::missing;
#ifdef DT_UNKNOWN
        switch (entry->d_type) {
            case DT_REG: kind = EntryKind::file; break;
            case DT_DIR: kind = EntryKind::folder; break;
            case DT_LNK: kind = EntryKind::link; break;
            case DT_UNKNOWN: break;
            default: kind = EntryKind::special; break;
        }
#endif
        entries->push_back({name, kind});
    }
    const bool ok = errno == 0;
    closedir(folder);
    return ok;
}

bool remove_file(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

bool make_folders(const char* path, bool* made) {
    if (made != nullptr) *made = false;
    // Most often the folders above are there: one call then.
    if (mkdir(path, 0777) == 0) {
        if (made != nullptr) *made = true;
        return true;
    }
    const bool there = errno == EEXIST;
    std::string partial(path);
    for (std::size_t i = 1; !there && i <= partial.size(); ++i) {
        if (i < partial.size() && partial[i] != '/') continue;
        const char kept = partial[i];
        partial[i] = '\0';
        const bool made_here = mkdir(partial.c_str(), 0777) == 0;
        if (!made_here && errno != EEXIST) return false;
        if (made != nullptr && i == partial.size()) *made = made_here;
        partial[i] = kept;
    }
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool resolved_path(const char* path, std::string* resolved) {
    std::string head(path), tail;
    for (;;) {
        if (char* real = realpath(head.c_str(), nullptr)) {
            *resolved = real;
            std::free(real);
            append_lexically(resolved, tail);
            return true;
        }
        if (errno != ENOENT) return false;
        const std::size_t slash = head.find_last_of('/');
        const std::string name = slash == std::string::npos ? head : head.substr(slash + 1);
        tail.insert(0, tail.empty() ? name : name + '/');
        // Assigned as characters: g++ 12 warns falsely on a literal here.
        if (slash == std::string::npos)
            head.assign(1, '.');
        else if (slash == 0)
            head.assign(1, '/');
        else
            head.resize(slash);
    }
}

FileHandle open_for_reading(const char* path) {
    int fd;
    do fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? NO_FILE : FileHandle(fd);
}

unsigned process_umask() { return UMASK_AT_START; }

unsigned open_file_limit() {
    rlimit limit{};
    // No limit, a failed query and anything larger all give 1048576, so the result is bounded.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1u << 20)
        return 1u << 20;
    return unsigned(limit.rlim_cur);
}

bool is_terminal(FileHandle file) { return isatty(int(file)) == 1; }

FileHandle standard_error() { return STDERR_FILENO; }
FileHandle standard_input() { return STDIN_FILENO; }

long long read_some(FileHandle file, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = read(int(file), buf, n);
        // May return fewer than n bytes; 0 is the end of the file and -1 an error.
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool write_at(FileHandle file, const void* buf, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        const ssize_t put = pwrite(int(file), p, n, off_t(offset));
        if (put < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, since retrying it could loop forever.
        if (put <= 0) return false;
        p += put;
        n -= std::size_t(put);
        offset += std::uint64_t(put);
    }
    return true;
}

}  // namespace zel
