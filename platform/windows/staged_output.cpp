#include "platform/staged_output.h"

#include <atomic>
#include <cstdio>

#include "platform/tree.h"
#include "platform/windows/native.h"

namespace zel {

using windows::native;
using windows::portable;

namespace {

std::string hidden_name_for(const std::string& path) {
    static std::atomic<unsigned long> counter{0};
    std::size_t slash = path.size();
    while (slash > 0 && !is_path_separator(path[slash - 1])) --slash;
    char tag[48];
    std::snprintf(tag, sizeof tag, ".zelkit-%lu-%lu", GetCurrentProcessId(), counter.fetch_add(1));
    return path.substr(0, slash) + "." + path.substr(slash) + tag;
}

// Renames the open file, which must have been opened with DELETE, in one step.
bool rename_handle(HANDLE h, const std::wstring& to, bool replace, DWORD* error) {
    const std::size_t bytes = sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t);
    std::string storage(bytes, '\0');
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = DWORD(to.size() * sizeof(wchar_t));
    std::copy(to.begin(), to.end(), info->FileName);
    if (SetFileInformationByHandle(h, FileRenameInfo, info, DWORD(bytes))) return true;
    *error = GetLastError();
    return false;
}

}  // namespace

bool stage_output(const char* path, unsigned mode, StagedOutput* out) {
    out->path = path;
    out->hidden_path = hidden_name_for(out->path);
    std::wstring wide;
    if (!windows::native_path(out->hidden_path.c_str(), &wide)) return false;
    const HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        out->hidden_path.clear();
        return false;
    }
    out->handle = portable(h);
    // Read-only once whole: the attribute does not stop writes through this handle.
    if ((mode & 0222u) == 0) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = FILE_ATTRIBUTE_READONLY;
        SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    }
    BY_HANDLE_FILE_INFORMATION f;
    if (GetFileInformationByHandle(h, &f))
        out->identity = {true, f.dwVolumeSerialNumber, std::uint64_t(f.nFileIndexHigh) << 32 | f.nFileIndexLow};
    return true;
}

bool sync_staged(StagedOutput* const* outputs, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!FlushFileBuffers(native(outputs[i]->handle))) return false;
    return true;
}

PlaceStatus place_output(StagedOutput* out, bool replace) {
    std::wstring to;
    if (!windows::native_path(out->path.c_str(), &to)) return PlaceStatus::failed;
    DWORD error = 0;
    if (!rename_handle(native(out->handle), to, replace, &error))
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PlaceStatus::taken : PlaceStatus::failed;
    out->hidden_path.clear();
    return PlaceStatus::placed;
}

// The file system writes a rename's entry through its own journal.
bool sync_names(StagedOutput* const*, std::size_t) { return true; }

void discard_staged(StagedOutput* out) {
    if (out->handle != NO_FILE && !out->hidden_path.empty()) {
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(native(out->handle), FileDispositionInfo, &disposition, sizeof disposition);
    }
    out->hidden_path.clear();
    close_staged(out);
}

void close_staged(StagedOutput* out) {
    if (out->handle != NO_FILE) CloseHandle(native(out->handle));
    out->handle = NO_FILE;
}

FileHandle open_append(const char* path) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return NO_FILE;
    const HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? NO_FILE : portable(h);
}

bool sync_file(FileHandle file) { return FlushFileBuffers(native(file)) != 0; }

}  // namespace zel
