/*
 * Turns a C runtime descriptor into a read handle of its own, keeps it only for a regular disk
 * file, and fills in that file's size and identity.
 */
#include "platform/shared_input.h"

#include <io.h>

#include "platform/windows/native.h"

namespace zel {

InputOpen open_input_descriptor(int descriptor, InputFile* in) {
    if (descriptor < 0) return InputOpen::cannot_open;
    const auto caller = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    if (caller == INVALID_HANDLE_VALUE) return InputOpen::cannot_open;
    HANDLE h = nullptr;
    // The duplicate has its own read right and lifetime, so the caller may close the descriptor
    // afterwards; the two still share one file position.
    if (!DuplicateHandle(GetCurrentProcess(), caller, GetCurrentProcess(), &h, GENERIC_READ, FALSE, 0))
        return InputOpen::cannot_open;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return InputOpen::not_regular;
    }
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        CloseHandle(h);
        return InputOpen::cannot_open;
    }
    in->handle = windows::portable(h);
    in->size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    in->identity = {true, info.dwVolumeSerialNumber, std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
    return InputOpen::ok;
}

}  // namespace zel
