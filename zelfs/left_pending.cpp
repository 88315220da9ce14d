/*
 * Walks the source tree with a stack of relative paths and removes the regular files whose names
 * is_own_pending_name accepts. Folders are opened beneath the source, and each removal names its
 * file through the open folder's descriptor.
 */
#include "zelfs/left_pending.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/file_io.h"

namespace zel {

void remove_left_pending_file(const Beneath& at) {
    // The platform's look: a writer holds its pending file locked while it is open.
    static_cast<void>(remove_stale_pending_file(held_path(at).c_str()));
}

void remove_left_pending_files(const Source& source) {
    std::vector<std::string> folders = {"."};
    while (!folders.empty()) {
        const std::string relative = std::move(folders.back());
        folders.pop_back();
        const int fd = open_beneath(source, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;  // gone, or not ours to read: nothing of ours in it either
        DIR* folder = fdopendir(fd);
        if (folder == nullptr) {
            close(fd);
            continue;
        }
        // Names are gathered first and removed after the listing, so that readdir does not run
        // over a folder that is changing.
        std::vector<std::string> left_behind;
        while (const dirent* d = readdir(folder)) {
            const std::string name = d->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = d->d_type;
            // Some filesystems leave the type unknown. The stat does not follow links, so a
            // symlink is neither entered nor removed.
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
            }
            if (type == DT_DIR)
                folders.push_back(child_path(relative, name));
            else if (type == DT_REG && is_own_pending_name(source, name))
                left_behind.push_back(name);
        }
        // Must come before closedir, which also closes the fd these removals go through.
        for (const std::string& name : left_behind) remove_left_pending_file(Beneath{fd, name});
        closedir(folder);
    }
}

}  // namespace zel
