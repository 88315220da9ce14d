#pragma once
// What the Windows backend's files share: the windows.h they include, handles, and
// the conversion of the program's UTF-8 names to the system's wide ones.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

#include "platform/file_io.h"

namespace zel::windows {

inline HANDLE native(FileHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline FileHandle portable(HANDLE handle) { return reinterpret_cast<FileHandle>(handle); }

// The wide form of UTF-8 text; false for bytes that are not UTF-8.
bool wide_from_utf8(const char* utf8, std::wstring* wide);

// The wide form of a UTF-8 name for CreateFileW; false for bytes that are not UTF-8.
// A name too long for the classic limit becomes a full path in the \\?\ form, which
// lifts it.
bool native_path(const char* utf8, std::wstring* wide);

std::string utf8_from_wide(const wchar_t* wide);

// The path made absolute (a rename through a handle takes a full path).
bool full_path(std::wstring* path);

// The path leads to a device only by the system's old rules for reserved names: a
// name like nul.zel, "nul .zel", aux.txt or dir\com1 (any case), which a program
// writing a file never means. Not the device's own name (NUL, nul:, \\.\NUL).
bool names_device_by_old_rules(const char* utf8);

}  // namespace zel::windows
