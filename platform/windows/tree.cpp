/*
 * Answers questions about files and folders (kind, size, time, read-only or not, identity) and
 * does the basic work on them through Win32 wide calls. Paths come in as UTF-8 and are converted
 * first. entry_info opens a path just to hand its handle to info_of, which also serves handles
 * already open, so both routes fill an EntryInfo by the same rules. Times are held as Unix
 * nanoseconds; unix_ns converts on the way in and set_modified_time on the way out, so the two
 * must stay inverse.
 */
#include "platform/tree.h"

#include "platform/windows/native.h"

namespace zel {

using windows::native;
using windows::portable;

namespace {

// 100 ns steps since 1601 to ns since 1970.
std::int64_t unix_ns(const FILETIME& t) {
    const std::int64_t ticks = std::int64_t(std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
    // Exactly 116444736000000000 ticks gives 0, and 10000000 ticks more gives 1000000000 ns, one
    // second. The arithmetic is signed so that times before 1970 come out negative.
    return (ticks - 116444736000000000LL) * 100;
}

// The handle must have been opened to match follow: this only decides how a reparse point is
// labelled, not which object is read. A failed query returns the EntryInfo as default-constructed.
EntryInfo info_of(HANDLE h, bool follow) {
    EntryInfo info;
    // Pipes and consoles have no size, time or file index to ask for, so they leave before the
    // query.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        info.kind = EntryKind::special;
        return info;
    }
    BY_HANDLE_FILE_INFORMATION f;
    if (!GetFileInformationByHandle(h, &f)) return info;
    // Tested before the folder attribute, because a link to a folder carries both attributes and
    // would otherwise be taken for a plain folder.
    if (!follow && (f.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info.kind = EntryKind::link;
    else if ((f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        info.kind = EntryKind::folder;
    else
        info.kind = EntryKind::file;
    info.size = std::uint64_t(f.nFileSizeHigh) << 32 | f.nFileSizeLow;
    info.modified_ns = unix_ns(f.ftLastWriteTime);
    // The one permission Windows files carry here: read-only or not.
    info.mode = (f.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
    // Volume serial and file index together name the file itself, so two hard links to one file
    // compare equal.
    info.identity = {true, f.dwVolumeSerialNumber, std::uint64_t(f.nFileIndexHigh) << 32 | f.nFileIndexLow};
    return info;
}

}  // namespace

EntryInfo entry_info(const char* path, bool follow) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return {};
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileW does not open a folder. The reparse flag
    // opens the link itself instead of its target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    // Access 0 asks for attributes only, and sharing everything keeps this look from getting in
    // the way of others using the file.
    const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    const EntryInfo info = info_of(h, follow);
    CloseHandle(h);
    return info;
}

EntryInfo open_entry_info(FileHandle file) { return info_of(native(file), true); }

FileHandle open_folder_for_looks(const char*) { return NO_FILE; }

// The folder handle is ignored, as open_folder_for_looks never gives one; path must therefore be
// usable by itself.
EntryInfo entry_info_in(FileHandle, const std::string& path, bool follow) { return entry_info(path.c_str(), follow); }

// Built from what the InputFile already holds, with no system call. Its modified field is in
// FILETIME ticks, split into halves here so that unix_ns can convert it.
EntryInfo input_entry_info(const InputFile& in) {
    EntryInfo info;
    info.kind = EntryKind::file;
    info.size = in.size;
    FILETIME t;
    t.dwHighDateTime = DWORD(in.modified >> 32);
    t.dwLowDateTime = DWORD(in.modified);
    info.modified_ns = unix_ns(t);
    info.mode = in.mode;
    info.identity = in.identity;
    return info;
}

// Appends to entries without clearing them, and a failure midway leaves the names already added.
bool folder_entries(const char* path, std::vector<FolderEntry>* entries) {
    std::wstring wide;
    if (!windows::native_path((std::string(path) + "\\*").c_str(), &wide)) return false;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW(wide.c_str(), &found);
    // No match at all is an empty folder, as with an empty drive root, which lists no "." or "..".
    // A folder that does not exist gives another error and so false.
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::wstring name = found.cFileName;
        // A reparse point may be a link or a mount; the walk looks closer.
        if (name != L"." && name != L"..")
            entries->push_back({windows::utf8_from_wide(found.cFileName), EntryKind::missing});
    } while (FindNextFileW(h, &found));
    // Read before FindClose, which may overwrite the last error.
    const bool ok = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(h);
    return ok;
}

bool remove_file(const char* path) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return false;
    // A file or folder that is already missing counts as success: the result says that the name is
    // gone, not that this call removed it.
    return DeleteFileW(wide.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND ||
           GetLastError() == ERROR_PATH_NOT_FOUND;
}

// Makes each prefix in turn: "a/b/c" tries "a", "a/b", then "a/b/c". Starting at 1 keeps a leading
// separator from giving an empty part.
bool make_folders(const char* path, bool* made) {
    if (made != nullptr) *made = false;
    const std::string whole(path);
    for (std::size_t i = 1; i <= whole.size(); ++i) {
        if (i < whole.size() && !is_path_separator(whole[i])) continue;
        const std::string part = whole.substr(0, i);
        // A drive ("C:") or a share's root is there or not; nothing to make.
        if (part.size() == 2 && part[1] == ':') continue;
        std::wstring wide;
        if (!windows::native_path(part.c_str(), &wide)) return false;
        const bool made_here = CreateDirectoryW(wide.c_str(), nullptr) != 0;
        // Access may be denied on a parent that exists, such as a drive's root, so the walk goes
        // on and the check at the end decides.
        if (!made_here && GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED) return false;
        if (made != nullptr && i == whole.size()) *made = made_here;
    }
    // An existing plain file also reports ERROR_ALREADY_EXISTS, so only this look proves a folder
    // is there; a link to a folder passes.
    return entry_info(path, true).kind == EntryKind::folder;
}

bool resolved_path(const char* path, std::string* resolved) {
    std::wstring wide;
    if (!windows::wide_from_utf8(path, &wide)) return false;
    wchar_t full[32768];
    const DWORD n = GetFullPathNameW(wide.c_str(), DWORD(std::size(full)), full, nullptr);
    // When the buffer is too small, the call returns the size it needs, so a count at or above the
    // capacity means that full was not filled.
    if (n == 0 || n >= std::size(full)) return false;
    *resolved = windows::utf8_from_wide(full);
    return true;
}

FileHandle open_for_reading(const char* path) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return NO_FILE;
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return h == INVALID_HANDLE_VALUE ? NO_FILE : portable(h);
}

bool set_modified_time(FileHandle file, std::int64_t modified_ns) {
    // ns since 1970 to 100 ns steps since 1601.
    const auto ticks = std::uint64_t(modified_ns / 100 + 116444736000000000LL);
    // The division drops what is below 100 ns: 1000000050 ns reads back as 1000000000. The null
    // arguments leave creation and access times alone.
    FILETIME written{DWORD(ticks & 0xffffffffu), DWORD(ticks >> 32)};
    return SetFileTime(native(file), nullptr, nullptr, &written) != 0;
}

PathFit path_fit(const std::string& path) {
    // A name may have 255 UTF-16 units; the whole path, taken as a long path, more
    // than any tree here holds.
    std::wstring wide;
    if (!windows::wide_from_utf8(path.c_str(), &wide)) return PathFit::fits;
    for (std::size_t start = 0; start < wide.size();) {
        std::size_t end = wide.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = wide.size();
        // Counted in UTF-16 units, not bytes or characters: one outside the basic plane takes two.
        // Doubled separators give empty names, which pass.
        if (end - start > 255) return PathFit::name_too_long;
        start = end + 1;
    }
    return wide.size() >= 32767 ? PathFit::path_too_long : PathFit::fits;
}

unsigned process_umask() { return 0; }

// Handles are limited only by memory there.
unsigned open_file_limit() { return 1u << 20; }

bool is_terminal(FileHandle file) {
    DWORD mode = 0;
    return GetConsoleMode(native(file), &mode) != 0;
}

FileHandle standard_error() { return portable(GetStdHandle(STD_ERROR_HANDLE)); }
FileHandle standard_input() { return portable(GetStdHandle(STD_INPUT_HANDLE)); }

long long read_some(FileHandle file, void* buf, std::size_t n) {
    DWORD got = 0;
    // The count must fit a DWORD, so one call asks for at most 1 GiB; callers must expect fewer
    // bytes than n.
    const DWORD ask = DWORD(std::min<std::size_t>(n, std::size_t(1) << 30));
    if (ReadFile(native(file), buf, ask, &got, nullptr)) return got;
    // A pipe whose writer has gone has simply ended.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// Writes all of n or returns false, with earlier pieces left in the file. 2.5 GiB takes at least
// three calls, each at its own offset.
bool write_at(FileHandle file, const void* buf, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD put = 0;
        // A write that succeeds with no bytes counts as failure, since the loop would otherwise
        // never end.
        if (!WriteFile(native(file), p, DWORD(std::min<std::size_t>(n, std::size_t(1) << 30)), &put, &at) || put == 0)
            return false;
        p += put;
        n -= put;
        offset += put;
    }
    return true;
}

}  // namespace zel
