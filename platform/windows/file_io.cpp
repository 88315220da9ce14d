#include "platform/file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/fault_seam.h"
#include "platform/file_io_shared.h"
#include "platform/tree.h"
#include "platform/windows/native.h"
#include "platform/write_gate.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace zel {

using windows::native;
using windows::portable;

namespace {

// ReadFile and WriteFile count in DWORD; stay well inside it.
constexpr std::size_t MAX_TRANSFER = std::size_t(1) << 30;

bool identity_of(HANDLE h, FileIdentity* identity, std::uint64_t* size, std::uint64_t* modified = nullptr,
                 unsigned* mode = nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return false;
    identity->known = true;
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = std::uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    if (size != nullptr) *size = std::uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (modified != nullptr)
        *modified = std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    // The one permission Windows files carry here: read-only or not.
    if (mode != nullptr) *mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
    return true;
}

// One byte at offset: true when there is one.
bool read_byte_at(HANDLE h, std::uint64_t offset, char* byte) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    return ReadFile(h, byte, 1, &got, &at) && got == 1;
}

bool write_whole(HANDLE h, const void* data, std::size_t n, bool faultable) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        if (faultable && fault_on_write()) return false;
        DWORD put = 0;
        if (!WriteFile(h, p, DWORD(std::min(n, MAX_TRANSFER)), &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

// Destroys the content through the handle, whatever other names the file has, so
// that no name can keep partial data.
void empty_through_handle(HANDLE h) {
    FILE_END_OF_FILE_INFO end{};
    SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end);
}

// The name the handle was opened by goes when the handle closes.
bool delete_on_close(HANDLE h) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

FileIdentity file_identity(const char* path) {
    std::wstring wide;
    if (path == nullptr || !windows::native_path(path, &wide)) return {};
    // No access asked for: the identity can be read even while others hold the file.
    const HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    FileIdentity identity;
    if (!identity_of(h, &identity, nullptr)) identity = {};
    CloseHandle(h);
    return identity;
}

FileIdentity stream_identity(FileHandle file) {
    // A disk file; a console or the null device may be both stream and output.
    FileIdentity identity;
    if (file == NO_FILE || GetFileType(native(file)) != FILE_TYPE_DISK) return {};
    if (!identity_of(native(file), &identity, nullptr)) return {};
    return identity;
}

InputOpen open_input(const char* path, InputFile* in) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return InputOpen::cannot_open;
    // Others may read it while it is open, but no one may write it: so naming it again
    // as the output fails with a sharing violation before anything is changed. A
    // folder cannot be opened this way at all.
    const HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return InputOpen::cannot_open;
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return InputOpen::not_regular;
    }
    if (!identity_of(h, &in->identity, &in->size, &in->modified, &in->mode)) {
        CloseHandle(h);
        return InputOpen::cannot_open;
    }
    // A size of 0 with data behind it says nothing of the real size.
    char probe;
    if (in->size == 0 && read_byte_at(h, 0, &probe)) {
        CloseHandle(h);
        return InputOpen::not_regular;
    }
    in->handle = portable(h);
    return InputOpen::ok;
}

bool short_of_handles() { return GetLastError() == ERROR_TOO_MANY_OPEN_FILES; }

SystemError saved_system_error() { return SystemError(GetLastError()); }

void restore_system_error(SystemError error) { SetLastError(DWORD(error)); }

int last_error_number() {
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_DIRECTORY: return ENOTDIR;
        default: return 0;
    }
}

bool input_unchanged(const InputFile& in) {
    FileIdentity identity;
    std::uint64_t size = 0, modified = 0;
    char probe;
    return identity_of(native(in.handle), &identity, &size, &modified) && size == in.size && modified == in.modified &&
           !read_byte_at(native(in.handle), in.size, &probe);
}

namespace {

const char* base_part(const char* path) { return path + last_name_start(path); }

// Marks the file to go when its last handle closes, or takes that back.
bool set_delete_on_close(HANDLE h, bool on) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = on ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

bool out_of_handles(DWORD error) { return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY; }

}  // namespace

// A hidden name in the same folder, marked to go when its handle closes, which the
// system also does when the process is terminated; the mark is taken back just before
// the rename that names it.
PendingCreate create_pending_file(const char* path, PendingFile* file) {
    *file = PendingFile{};
    const char* base = base_part(path);
    if (*base == '\0') return PendingCreate::cannot_create;
    PendingFile made;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; h == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        const unsigned long mix = GetTickCount() * 2654435761u ^ GetCurrentProcessId() << 8 ^ attempt * 40503u;
        std::snprintf(made.hidden_name, HIDDEN_NAME_BYTES, ".%.200s.zel-%06lx", base, mix & 0xFFFFFFu);
        std::wstring wide;
        if (!windows::native_path((std::string(path, last_name_start(path)) + made.hidden_name).c_str(), &wide))
            return PendingCreate::cannot_create;
        h = CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return out_of_handles(GetLastError()) ? PendingCreate::no_resources : PendingCreate::cannot_create;
    }
    if (h == INVALID_HANDLE_VALUE) return PendingCreate::cannot_create;
    set_delete_on_close(h, true);
    made.handle = portable(h);
    *file = made;
    return PendingCreate::ok;
}

// The folder is not needed (the handle renames the file), nor the mode, which the
// commit sets.
PendingCreate create_pending_file_in(FileHandle, const char* path, unsigned, PendingFile* file) {
    return create_pending_file(path, file);
}

bool sync_pending_file(const PendingFile& file) {
    if (fault_on_sync()) return false;
    return FlushFileBuffers(native(file.handle)) != 0;
}

// The handle stays open: the rename goes through it.
bool seal_pending_file(PendingFile*) { return true; }

PendingCommit commit_pending_file(PendingFile* file, const char* path, const FileIdentity* replaces,
                                  bool durable_name) {
    std::wstring target;
    if (!windows::native_path(path, &target) || !windows::full_path(&target)) return PendingCommit::failed;
    const HANDLE h = native(file->handle);
    bool replace = false;
    if (replaces != nullptr) {
        const FileIdentity there = file_identity(path);
        if (there.known && !same_file(there, *replaces)) return PendingCommit::name_taken;
        replace = there.known;
    }
    std::vector<unsigned char> info(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(info.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = DWORD(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), rename->FileName);
    if (!set_delete_on_close(h, false)) return PendingCommit::failed;
    if (!SetFileInformationByHandle(h, FileRenameInfo, rename, DWORD(info.size()))) {
        const DWORD error = GetLastError();
        set_delete_on_close(h, true);
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? PendingCommit::name_taken
                                                                           : PendingCommit::failed;
    }
    file->hidden_name[0] = '\0';
    file->named = true;
    file->name = path;
    // The rename is in the file's folder entry, which the flush writes.
    if (durable_name && (fault_on_sync() || !FlushFileBuffers(h))) return PendingCommit::failed;
    BY_HANDLE_FILE_INFORMATION st;
    if (!GetFileInformationByHandle(h, &st) || st.nNumberOfLinks == 0) return PendingCommit::failed;
    return PendingCommit::ok;
}

// A running writer holds its pending file open without sharing, so that the delete
// is refused for as long as it runs.
bool remove_stale_pending_file(const char* path) { return remove_file(path); }

void abandon_pending_file(const PendingFile& file) {
    if (file.handle == NO_FILE) return;
    // The data first, then the name, whichever it has by now.
    empty_through_handle(native(file.handle));
    delete_on_close(native(file.handle));
}

void close_pending_file(PendingFile* file) {
    close_quietly(file->handle);
    file->handle = NO_FILE;
}

namespace {

// Owner, group and access list, as text that two files can be compared by.
std::wstring security_text(HANDLE h) {
    constexpr SECURITY_INFORMATION WHAT =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, WHAT, nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, WHAT, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

// A pending file that can stand in for the existing output h: a plain file with one
// name (not reached through a link), whose owner, group and access list the new file
// gets anyway (those it inherits from the folder, as a file made there normally has),
// and no attributes a new file would lose.
bool make_replacement(const char* path, const std::wstring& wide, HANDLE h, PendingFile* file) {
    constexpr DWORD PLAIN = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    BY_HANDLE_FILE_INFORMATION info;
    const DWORD name_attributes = GetFileAttributesW(wide.c_str());
    if (!GetFileInformationByHandle(h, &info) || info.nNumberOfLinks != 1 ||
        name_attributes == INVALID_FILE_ATTRIBUTES || (name_attributes & ~PLAIN) != 0 ||
        (info.dwFileAttributes & ~PLAIN) != 0)
        return false;
    if (create_pending_file(path, file) != PendingCreate::ok) return false;
    const std::wstring earlier = security_text(h);
    if (!earlier.empty() && earlier == security_text(native(file->handle))) return true;
    abandon_pending_file(*file);
    close_pending_file(file);
    return false;
}

}  // namespace

OutputCreate create_output(const char* path, const FileIdentity* forbidden, std::size_t forbidden_count, bool,
                           OutputFile* out) {
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return OutputCreate::failed;
    // Others may write it while it is open, but no one may read it. Opened, not yet
    // truncated: every check comes before anything is changed. DELETE lets a failed
    // run remove it through the handle; where another program holds the file open
    // without sharing that right, the run goes on without it. A new output is a
    // pending file, named when whole.
    constexpr DWORD SHARE = FILE_SHARE_WRITE;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, SHARE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
        h = CreateFileW(wide.c_str(), GENERIC_WRITE, SHARE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        // A device of the old reserved names that is absent (no printer port) is still
        // no name a file can take.
        if (windows::names_device_by_old_rules(path)) return OutputCreate::failed;
        OutputFile made;
        switch (create_pending_file(path, &made.file)) {
            case PendingCreate::ok: break;
            case PendingCreate::cannot_create: return OutputCreate::failed;
            case PendingCreate::no_resources: return OutputCreate::no_resources;
        }
        made.handle = made.file.handle;
        made.regular = true;
        made.way = OutputWay::new_file;
        made.path = path;
        *out = made;
        return OutputCreate::ok;
    }
    if (h == INVALID_HANDLE_VALUE)
        return out_of_handles(GetLastError()) ? OutputCreate::no_resources : OutputCreate::failed;
    const bool regular = GetFileType(h) == FILE_TYPE_DISK;
    // A device reached by a reserved name with an extension or a folder is a file name
    // gone wrong: no file would appear.
    bool refused = !regular && windows::names_device_by_old_rules(path);
    if (regular) {
        FileIdentity identity;
        refused = !identity_of(h, &identity, nullptr);
        for (std::size_t i = 0; i < forbidden_count && !refused; ++i) refused = same_file(identity, forbidden[i]);
        // Another run writing this file holds the lock; devices are never locked.
        OVERLAPPED whole{};
        refused = refused ||
                  !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole);
    }
    if (refused) {
        CloseHandle(h);
        return OutputCreate::failed;
    }
    OutputFile made;
    made.path = path;
    made.regular = regular;
    made.way = regular ? OutputWay::in_place : OutputWay::stream;
    made.handle = portable(h);
    if (regular && make_replacement(path, wide, h, &made.file)) {
        made.way = OutputWay::replacement;
        made.earlier = made.handle;
        identity_of(h, &made.earlier_identity, nullptr);
        made.handle = made.file.handle;
    } else if (regular && !SetEndOfFile(h)) {
        CloseHandle(h);
        return OutputCreate::failed;
    }
    made.path_is_its_name = regular;
    *out = made;
    return OutputCreate::ok;
}

bool read_at(FileHandle file, void* buf, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        if (fault_on_read()) return false;
        // The offset travels with the call, so threads reading at once do not meet
        // at a shared file position.
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD got = 0;
        if (!ReadFile(native(file), p, DWORD(std::min(n, MAX_TRANSFER)), &got, &at) || got == 0) return false;
        p += got;
        n -= got;
        offset += got;
    }
    return true;
}

namespace {

bool write_data(FileHandle file, const WritePiece* pieces, std::size_t count) {
    bool ok = begin_output_write() && count <= MAX_WRITE_PIECES;
    for (std::size_t i = 0; ok && i < count; ++i) ok = write_whole(native(file), pieces[i].data, pieces[i].size, true);
    end_output_write();
    return ok;
}

}  // namespace

bool write_all(FileHandle file, const void* buf, std::size_t n) {
    const WritePiece piece{buf, n};
    return write_data(file, &piece, 1);
}

bool write_all_pieces(FileHandle file, const WritePiece* pieces, std::size_t count) {
    return write_data(file, pieces, count);
}

void pause_briefly() { Sleep(1); }

// One flush at the end keeps the promise of write-through (the data on the disk
// before success is reported) at a fraction of its cost; it also writes the file's
// entry in its folder.
bool sync_output(const OutputFile& out) {
    if (!out.regular) return true;
    if (fault_on_sync()) return false;
    return FlushFileBuffers(native(out.handle)) != 0;
}

bool seal_output(OutputFile* out) {
    // A pending file is renamed through its handle, and a file written in place is
    // emptied through one should the run fail from here on: the handle stays open.
    if (out->regular) return true;
    const bool closed = CloseHandle(native(out->handle)) != 0;
    out->handle = NO_FILE;
    return closed;
}

OutputKeep keep_output(OutputFile* out) {
    if (!out->regular) return OutputKeep::kept;
    if (out->way == OutputWay::in_place) {
        // Still under a name: not deleted during the run.
        BY_HANDLE_FILE_INFORMATION st;
        const bool named = GetFileInformationByHandle(native(out->handle), &st) && st.nNumberOfLinks > 0;
        return named ? OutputKeep::kept : OutputKeep::failed;
    }
    // A rename cannot replace a file held open without sharing its deletion: the
    // earlier file is let go just before (a second run that takes it meanwhile holds
    // it, and this commit then fails as name_taken).
    const FileIdentity* replaces = nullptr;
    if (out->way == OutputWay::replacement) {
        close_quietly(out->earlier);
        out->earlier = NO_FILE;
        replaces = &out->earlier_identity;
    }
    return commit_output(out, replaces);
}

void discard_output(const OutputFile& out) {
    if (!out.regular) return;
    if (out.way != OutputWay::in_place) {
        abandon_pending_file(out.file);
        return;
    }
    if (out.handle == NO_FILE) return;
    empty_through_handle(native(out.handle));
    // The name goes when the last handle closes; other hard links stay, left empty.
    delete_on_close(native(out.handle));
}

void close_output_handles(OutputFile* out) {
    if (out->handle != out->file.handle) close_quietly(out->handle);
    close_pending_file(&out->file);
    close_quietly(out->earlier);
    out->handle = out->earlier = NO_FILE;
}

void close_quietly(FileHandle file) {
    if (file != NO_FILE) CloseHandle(native(file));
}

FileHandle standard_output() {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h == nullptr ? NO_FILE : portable(h);
}

bool write_text(FileHandle to, const char* text, std::size_t n) {
    if (to == NO_FILE) return false;
    // Text mode: each line end becomes CR LF, in whole writes of a buffer at a time.
    char buffer[8192];
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (used + 2 > sizeof buffer) {
            if (!write_whole(native(to), buffer, used, false)) return false;
            used = 0;
        }
        if (text[i] == '\n') buffer[used++] = '\r';
        buffer[used++] = text[i];
    }
    return write_whole(native(to), buffer, used, false);
}

// The standard handles are not numbers that a file opened later could take over.
void ensure_standard_descriptors() {}

SmallFileRead read_small_file(const char* path, char* buffer, std::size_t capacity, std::size_t* length) {
    *length = 0;
    std::wstring wide;
    if (!windows::native_path(path, &wide)) return SmallFileRead::cannot_open;
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return SmallFileRead::cannot_open;
    const auto read_some = [](void* context, char* into, std::size_t room) -> long {
        DWORD got = 0;
        return ReadFile(*static_cast<HANDLE*>(context), into, DWORD(room), &got, nullptr) ? long(got) : -1;
    };
    const SmallFileRead status = read_small(read_some, &h, buffer, capacity, length);
    CloseHandle(h);
    return status;
}

}  // namespace zel
