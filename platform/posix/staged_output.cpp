#include "platform/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/sync.h"

namespace zel {

namespace {

int written_file(const StagedOutput& out) { return int(out.file.handle >= 0 ? out.file.handle : out.file.spare); }

// Linux syncs a whole file system in one call, which is one wait for a group of files
// where fsync would be one a file; each distinct file system of the group once.
bool sync_each(StagedOutput* const* outputs, std::size_t count, int (*file_sync)(int), bool folders) {
#ifdef __linux__
    static_cast<void>(file_sync);
    for (std::size_t i = 0; i < count; ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = outputs[j]->volume == outputs[i]->volume;
        // The names' sync comes once the files are sealed: their folder then.
        const int fd = folders ? int(outputs[i]->file.folder) : written_file(*outputs[i]);
        if (!seen && !sync_descriptor(fd, syncfs)) return false;
    }
    return true;
#else
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = folders ? int(outputs[i]->file.folder) : written_file(*outputs[i]);
        // A folder its file system cannot sync (EINVAL) has nothing more to give.
        if (!sync_descriptor(fd, file_sync) && !(folders && errno == EINVAL)) return false;
    }
    return true;
#endif
}

}  // namespace

bool sync_group_data(StagedOutput* const* outputs, std::size_t count) {
    return sync_each(outputs, count, fsync, false);
}

bool sync_group_names(StagedOutput* const* outputs, std::size_t count) {
    return sync_each(outputs, count, fsync, true);
}

// Before the name: no other user may open it in the meantime under a wider mode.
void set_mode_before_name(const StagedOutput& out) {
    const int ignored = fchmod(written_file(out), mode_t(out.mode));
    static_cast<void>(ignored);
}

void set_mode_after_name(const StagedOutput&) {}

bool open_output_folder(const char* path, OutputFolder* folder) {
    *folder = OutputFolder{};
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return false;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    folder->handle = fd;
    folder->volume = std::uint64_t(st.st_dev);
    return true;
}

void close_output_folder(OutputFolder* folder) {
    close_quietly(folder->handle);
    folder->handle = NO_FILE;
}

bool output_folder_stands(const OutputFolder& folder) {
    struct stat st {};
    return fstat(int(folder.handle), &st) == 0 && st.st_nlink > 0;
}

FileHandle open_append(const char* path) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    return fd < 0 ? NO_FILE : FileHandle(fd);
}

bool sync_file(FileHandle file) { return sync_descriptor(int(file), fdatasync); }

}  // namespace zel
