/*
 * Opens a read-write temporary file without a name, so nothing is left to remove once its last
 * descriptor closes.
 */
#include "platform/scratch_file.h"

#include <fcntl.h>

#include <cstdlib>

namespace zel {

FileHandle open_scratch_file(const char* folder) {
#ifdef O_TMPFILE
    const char* system_folder = std::getenv("TMPDIR");
    if (system_folder == nullptr || *system_folder == '\0') system_folder = "/tmp";
    // An empty folder means the current one; the system's is the fallback.
    for (const char* place : {*folder != '\0' ? folder : ".", system_folder}) {
        const int fd = open(place, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
    }
#else
    static_cast<void>(folder);
#endif
    return NO_FILE;
}

}  // namespace zel
