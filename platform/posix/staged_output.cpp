#include "platform/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/sync.h"

namespace zel {

namespace {

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name beside path that listings skip and no other run picks.
std::string hidden_name_for(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    char tag[48];
    std::snprintf(tag, sizeof tag, ".zelkit-%ld-%lu", long(getpid()), counter.fetch_add(1));
    return folder + "." + name + tag;
}

FileIdentity identity_of(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {};
    return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

// The unnamed file's own path, for giving it a name.
std::string descriptor_path(FileHandle handle) { return "/proc/self/fd/" + std::to_string(handle); }

// Syncs every distinct file system of the group once where the system can sync a
// whole file system, else each file.
bool sync_group(StagedOutput* const* outputs, std::size_t count, [[maybe_unused]] bool names) {
#ifdef __linux__
    for (std::size_t i = 0; i < count; ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = outputs[j]->identity.volume == outputs[i]->identity.volume;
        if (!seen && !sync_descriptor(int(outputs[i]->handle), syncfs)) return false;
    }
    return true;
#else
    for (std::size_t i = 0; i < count; ++i) {
        if (!names) {
            if (!sync_descriptor(int(outputs[i]->handle), fsync)) return false;
            continue;
        }
        const int folder = open(folder_of(outputs[i]->path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0) return false;
        const bool ok = sync_descriptor(folder, fsync) || errno == EINVAL;
        close(folder);
        if (!ok) return false;
    }
    return true;
#endif
}

}  // namespace

bool stage_output(const char* path, unsigned mode, StagedOutput* out) {
    out->path = path;
    out->hidden_path.clear();
    int fd = -1;
#ifdef O_TMPFILE
    fd = open(folder_of(out->path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode_t(mode));
#endif
    if (fd < 0) {
        // No unnamed files here (an older kernel, a file system without them).
        out->hidden_path = hidden_name_for(out->path);
        fd = open(out->hidden_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode_t(mode));
        if (fd < 0) {
            out->hidden_path.clear();
            return false;
        }
    }
    out->handle = fd;
    out->identity = identity_of(fd);
    return true;
}

bool sync_staged(StagedOutput* const* outputs, std::size_t count) { return sync_group(outputs, count, false); }

bool sync_names(StagedOutput* const* outputs, std::size_t count) { return sync_group(outputs, count, true); }

PlaceStatus place_output(StagedOutput* out, bool replace) {
    const char* final_path = out->path.c_str();
    if (out->hidden_path.empty()) {
        const std::string self = descriptor_path(out->handle);
        if (!replace) {
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_path, AT_SYMLINK_FOLLOW) == 0)
                return PlaceStatus::placed;
            return errno == EEXIST ? PlaceStatus::taken : PlaceStatus::failed;
        }
        // A name cannot be replaced by a link: the whole file gets a hidden name first.
        const std::string hidden = hidden_name_for(out->path);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return PlaceStatus::failed;
        out->hidden_path = hidden;
    }
    if (replace) {
        if (rename(out->hidden_path.c_str(), final_path) != 0) return PlaceStatus::failed;
        out->hidden_path.clear();
        return PlaceStatus::placed;
    }
    // A second name refuses one taken; then the hidden one goes.
    if (link(out->hidden_path.c_str(), final_path) != 0)
        return errno == EEXIST ? PlaceStatus::taken : PlaceStatus::failed;
    unlink(out->hidden_path.c_str());
    out->hidden_path.clear();
    return PlaceStatus::placed;
}

void discard_staged(StagedOutput* out) {
    if (!out->hidden_path.empty()) unlink(out->hidden_path.c_str());
    out->hidden_path.clear();
    close_staged(out);
}

void close_staged(StagedOutput* out) {
    if (out->handle >= 0) close(int(out->handle));
    out->handle = NO_FILE;
}

FileHandle open_append(const char* path) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    return fd < 0 ? NO_FILE : FileHandle(fd);
}

bool sync_file(FileHandle file) { return sync_descriptor(int(file), fdatasync); }

}  // namespace zel
