#pragma once
// A file's identity as the POSIX backend reads it: device and inode.
#include <sys/stat.h>

#include <cstdint>

#include "platform/file_io.h"

namespace zel {

inline FileIdentity identity_of(const struct stat& st) {
    return {true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
}

}  // namespace zel
