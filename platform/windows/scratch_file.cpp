#include "platform/scratch_file.h"

#include <cstdio>
#include <string>

#include "platform/tree.h"
#include "platform/windows/native.h"

namespace zel {

namespace {

// A hidden name, marked to go when its handle closes, which the system also does
// when the process is terminated; shared with no one, so that nothing else holds it
// past that.
HANDLE create_marked(const std::string& folder) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const unsigned long mix = GetTickCount() * 2654435761u ^ GetCurrentProcessId() << 8 ^ attempt * 40503u;
        char name[32];
        std::snprintf(name, sizeof name, ".zel-scratch-%06lx", mix & 0xFFFFFFu);
        std::wstring wide;
        std::string path = folder;
        if (!path.empty() && !is_path_separator(path.back())) path += PATH_SEPARATOR;
        if (!windows::native_path((path + name).c_str(), &wide)) return INVALID_HANDLE_VALUE;
        const HANDLE h =
            CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

FileHandle open_scratch_file(const char* folder) {
    HANDLE h = create_marked(folder);
    if (h == INVALID_HANDLE_VALUE) {
        wchar_t wide[MAX_PATH + 1];
        const DWORD n = GetTempPathW(MAX_PATH + 1, wide);
        if (n > 0 && n <= MAX_PATH) h = create_marked(windows::utf8_from_wide(wide));
    }
    return h == INVALID_HANDLE_VALUE ? NO_FILE : windows::portable(h);
}

}  // namespace zel
