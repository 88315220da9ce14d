#pragma once
// The source folder and the naming rules that make the view of it. All paths below are
// relative to the source's root ("." for the root itself), opened once at the start, so
// that the view works even when it is mounted over its own source.
//
// Forward: a well-formed encoded regular file NAME+suffix is shown decoded as NAME,
// unless the folder also has an entry NAME; every other entry (a file without the
// suffix, one that is not a well-formed encoding, an encoded file whose decoded name is
// taken) is shown as it is, under its own name. So no entry is hidden but the pending
// files of the view's own encodings, and no name is shown twice.
// Reverse: a regular file NAME is shown encoded as NAME+suffix, a folder as it is,
// unless a folder already has that name; other entries are left out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cipher/block_cipher.h"

namespace zel {

struct Source {
    int root = -1;
    std::string suffix;
    bool reverse = false;
    bool writable = false;
    KeySetting key{};
};

enum class Shown { missing, as_is, decoded, encoded };

struct ViewEntry {
    Shown shown = Shown::missing;
    std::string source;  // relative path of the source entry
    struct stat st {};   // the source entry's, its size the view's
};

// The path FUSE hands over ("/a/b") as a path below the root ("a/b", or ".").
std::string relative_path(const char* view_path);

// The relative path of name in the folder at relative path folder, and back: the
// folder of a relative path ("." for a name in the root).
std::string child_path(const std::string& folder, const std::string& name);
std::string parent_path(const std::string& relative);

bool ends_in_suffix(const std::string& name, const std::string& suffix);

// openat below the source's root that no symbolic link, "..", or folder swapped for a
// link meanwhile can lead out of it (openat2's RESOLVE_BENEATH; plain openat where the
// kernel lacks it); -1 with errno on failure.
int open_beneath(const Source& source, const std::string& relative, int flags, mode_t mode = 0);

// The entry itself (a link as a link), reached as open_beneath reaches it, so that what
// a lookup reports is what an open of the same path would find; 0 or -errno.
int stat_beneath(const Source& source, const std::string& relative, struct stat* st);

// The target of the link at relative, reached the same way; its length or -errno.
ssize_t read_link_beneath(const Source& source, const std::string& relative, char* out, std::size_t size);

// Whether name is the hidden name a pending encoding of this view's has in its folder
// (".NAME.zel-XXXXXX" for an encoded NAME, which ends in the suffix, or NAME's first
// 200 bytes where it is longer): what a writing view killed before its rename leaves
// behind. The view never shows such a regular file.
bool is_own_pending_name(const Source& source, const std::string& name);

// A path's folder, opened beneath the root (as above), and its last name: the *at calls
// that change the source take the two, so that no folder swapped for a symbolic link
// since the kernel looked the path up leads them out of SRC.
struct Beneath {
    int folder = -1;
    std::string name;
};

// 0 or -errno; a Beneath that was opened is closed by the caller (close(at.folder)).
int open_parent(const Source& source, const std::string& relative, Beneath* at);

// The call (folder, name) -> 0 or -errno on relative's folder and name.
template <typename Call>
int beneath(const Source& source, const std::string& relative, Call call) {
    Beneath at;
    if (const int status = open_parent(source, relative, &at); status != 0) return status;
    const int status = call(at.folder, at.name.c_str());
    ::close(at.folder);
    return status;
}

// The name through the folder the process holds open ("/proc/self/fd/N/NAME"), for calls
// that take a path.
std::string held_path(const Beneath& at);

// The plain size of a well-formed encoded regular file; false for any other entry.
bool encoded_plain_size(const Source& source, const std::string& relative, const struct stat& st,
                        std::uint64_t* plain_size);

// What the view shows under relative, and from which source entry; 0 or -errno.
int resolve(const Source& source, const std::string& relative, ViewEntry* entry);

struct ListedEntry {
    std::string name;  // the view's
    struct stat st {};
};

// The view of one folder, in the source's order; 0 or -errno.
int list_folder(const Source& source, const std::string& relative, std::vector<ListedEntry>* entries);

}  // namespace zel
