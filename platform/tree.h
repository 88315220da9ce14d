#pragma once
// Folders and what stands in them, for programs that work on whole trees: what a name
// is (without following a symbolic link unless asked), a folder's names, folders made
// on the way to an output, and the process's umask.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace zel {

enum class EntryKind { missing, file, folder, link, special };

struct EntryInfo {
    EntryKind kind = EntryKind::missing;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // the last modification, in ns since 1970
    unsigned mode = 0;             // the permission bits (0777 and the like)
    FileIdentity identity;
};

// What path is; a symbolic link is EntryKind::link unless follow.
EntryInfo entry_info(const char* path, bool follow);

// The same of a file already open.
EntryInfo open_entry_info(FileHandle file);

// A folder held open to look names up in (not to read them): one lookup of the
// folder's path, then one of each name. NO_FILE where it cannot be had, or where the
// system looks names up by path alone (Windows); close it with close_quietly.
FileHandle open_folder_for_looks(const char* path);

// What path is, its last name looked up in folder (the folder path leads to, held
// open) where that is open, else by the whole path.
EntryInfo entry_info_in(FileHandle folder, const std::string& path, bool follow);

// The same of an open input, from what open_input read: no further look.
EntryInfo input_entry_info(const InputFile& in);

// Sets an open file's last modification (ns since 1970, as EntryInfo has it); its
// last access stays as it is.
bool set_modified_time(FileHandle file, std::int64_t modified_ns);

// A name in a folder, with its kind where the listing tells it without a further
// look (EntryKind::missing where it does not; a link's kind is the link's own).
struct FolderEntry {
    std::string name;
    EntryKind kind;
};

// The names in a folder, without "." and "..", in no particular order.
bool folder_entries(const char* path, std::vector<FolderEntry>* entries);

// Whether the system can take path as it is: no name in it longer than a file name
// may be (255 bytes on Linux), the whole no longer than a path may be. Looked at
// before any work, so that such a file is refused with its reason rather than after
// its output was written.
enum class PathFit { fits, name_too_long, path_too_long };
PathFit path_fit(const std::string& path);

// Makes path and the folders above it that are missing (mode 0777 less the umask).
// *made (when given) tells whether this call made path itself, which then was empty.
bool make_folders(const char* path, bool* made = nullptr);

// Removes the name of a file (not a folder); true when it is gone, or was not there.
bool remove_file(const char* path);

// The absolute path with every link resolved; for a path whose end does not exist
// yet, the resolved part that exists and the rest as written.
bool resolved_path(const char* path, std::string* resolved);

// The separator between names, and whether c is one (Windows takes both slashes).
inline constexpr char PATH_SEPARATOR =
#ifdef _WIN32
    '\\';
#else
    '/';
#endif
constexpr bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

// Where a path's last name starts: after its last separator (on Windows, also after
// a drive's "C:"); 0 for a bare name.
inline std::size_t last_name_start(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        bool ends_folder = is_path_separator(path[i]);
#ifdef _WIN32
        ends_folder = ends_folder || (i == 1 && path[i] == ':');
#endif
        if (ends_folder) start = i + 1;
    }
    return start;
}

// The folder a path's last name is in, as make_folders takes it: "" for a bare name,
// the separators before the name dropped, but not a root's.
inline std::string folder_part(const std::string& path) {
    std::size_t end = last_name_start(path);
    std::size_t root = 1;
#ifdef _WIN32
    if (path.size() > 2 && path[1] == ':' && is_path_separator(path[2])) root = 3;
#endif
    while (end > root && is_path_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

// How many files the process may hold open at once (RLIMIT_NOFILE's soft limit), or a
// generous figure where the system sets none.
unsigned open_file_limit();

// The process's umask, read once at start-up; 0 where there is none.
unsigned process_umask();

// Whether the handle is a terminal (where a redrawn progress line belongs).
bool is_terminal(FileHandle file);

FileHandle standard_error();
FileHandle standard_input();

// Any file opened to be read from its start to its end with read_some: a regular file,
// a pipe, a FIFO (waiting for its writer), a process substitution's /dev/fd name; a
// list of names is read this way. NO_FILE when it cannot be opened.
FileHandle open_for_reading(const char* path);

// Reads up to n bytes from the file position; the count, 0 at the end, -1 on failure.
long long read_some(FileHandle file, void* buf, std::size_t n);

// Exactly n bytes at offset, for the header written last at its place.
bool write_at(FileHandle file, const void* buf, std::size_t n, std::uint64_t offset);

}  // namespace zel
