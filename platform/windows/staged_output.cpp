#include "platform/staged_output.h"

#include "platform/windows/native.h"

namespace zel {

using windows::native;
using windows::portable;

bool sync_group_data(StagedOutput* const* outputs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!FlushFileBuffers(native(outputs[i]->file.handle))) return false;
    return true;
}

// A rename is in the file's folder entry, which the file's flush writes.
bool sync_group_names(StagedOutput* const* outputs, std::size_t count) { return sync_group_data(outputs, count); }

void set_mode_before_name(const StagedOutput&) {}

// Read-only once named: a read-only file is not renamed into place, and the attribute
// does not stop writes through the open handle.
void set_mode_after_name(const StagedOutput& out) {
    if ((out.mode & 0222u) != 0) return;
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
    SetFileInformationByHandle(native(out.file.handle), FileBasicInfo, &basic, sizeof basic);
}

// Windows names a pending file by its own handle: no folder to hold open.
bool open_output_folder(const char*, OutputFolder* folder) {
    *folder = OutputFolder{};
    return true;
}

void close_output_folder(OutputFolder* folder) { *folder = OutputFolder{}; }

bool output_folder_stands(const OutputFolder&) { return true; }

FileHandle open_append(const char* path) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return NO_FILE;
    const HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? NO_FILE : portable(h);
}

bool sync_file(FileHandle file) { return FlushFileBuffers(native(file)) != 0; }

}  // namespace zel
