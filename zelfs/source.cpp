#include "zelfs/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "zel/zel.h"
#include "zelfs/left_pending.h"

namespace zel {

namespace {

// The plain sizes read from headers, by file and its change time: a listing reads each
// header once, and the lookups that follow it (one a name) find it here. A file written
// since has another change time, so a stale entry is never found; the table is emptied
// when full.
struct HeaderKey {
    std::uint64_t device, inode, size;
    std::int64_t changed_ns;
    bool operator==(const HeaderKey&) const = default;
};

struct HeaderKeyHash {
    std::size_t operator()(const HeaderKey& k) const {
        return std::hash<std::uint64_t>()(k.inode * 0x9e3779b97f4a7c15ULL ^ k.device ^ std::uint64_t(k.changed_ns));
    }
};

constexpr std::uint64_t NOT_ENCODED = ~std::uint64_t(0);
constexpr std::size_t MAX_HEADERS = 200000;
std::mutex headers_lock;
std::unordered_map<HeaderKey, std::uint64_t, HeaderKeyHash> headers;

HeaderKey header_key(const struct stat& st) {
    return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
            std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// A read-only view's folders as last listed, for the lookups that follow a listing
// (the kernel looks up every name it lists): for as long as FUSE holds what it was told
// of a name, so that the view is no older than FUSE's own caching makes it. A writing
// view changes its folders itself and keeps no listings.
constexpr std::int64_t LISTING_KEPT_NS = 1'000'000'000;
constexpr std::size_t MAX_LISTINGS = 4096;

struct Listing {
    std::int64_t listed_ns = 0;
    std::unordered_map<std::string, ViewEntry> shown;  // by the view's name
};

std::mutex listings_lock;
std::unordered_map<std::string, Listing> listings;  // by the folder's path

bool exists(const Source& source, const std::string& relative) {
    struct stat st {};
    return stat_beneath(source, relative, &st) == 0;
}

std::string last_name(const std::string& relative) { return relative.substr(relative.rfind('/') + 1); }

std::string without_suffix(const std::string& name, const std::string& suffix) {
    return name.substr(0, name.size() - suffix.size());
}

int resolve_forward(const Source& source, const std::string& relative, ViewEntry* entry) {
    struct stat st {};
    std::uint64_t plain = 0;
    const std::string encoded = relative + source.suffix;
    int own = stat_beneath(source, relative, &entry->st);
    // Another writer's encoding, not yet named: as if it were not there.
    if (own == 0 && S_ISREG(entry->st.st_mode) && is_own_pending_name(source, last_name(relative))) own = -ENOENT;
    if (own == -ENOENT) {
        if (stat_beneath(source, encoded, &st) == 0 && encoded_plain_size(source, encoded, st, &plain)) {
            entry->shown = Shown::decoded;
            entry->source = encoded;
            entry->st = st;
            entry->st.st_size = off_t(plain);
            return 0;
        }
        return -ENOENT;
    }
    if (own != 0) return own;
    // An encoded file whose decoded name is free is shown only under that name.
    if (ends_in_suffix(relative, source.suffix) &&
        relative.find_last_of('/') + 1 < relative.size() - source.suffix.size() &&
        encoded_plain_size(source, relative, entry->st, &plain) &&
        !exists(source, without_suffix(relative, source.suffix)))
        return -ENOENT;
    entry->shown = Shown::as_is;
    entry->source = relative;
    return 0;
}

int resolve_reverse(const Source& source, const std::string& relative, ViewEntry* entry) {
    const int own = stat_beneath(source, relative, &entry->st);
    if (own == 0 && S_ISDIR(entry->st.st_mode)) {
        entry->shown = Shown::as_is;
        entry->source = relative;
        return 0;
    }
    if (own != 0 && own != -ENOENT) return own;
    const std::size_t name_start = relative.find_last_of('/') + 1;
    if (!ends_in_suffix(relative, source.suffix) || relative.size() - source.suffix.size() <= name_start)
        return -ENOENT;
    const std::string plain = without_suffix(relative, source.suffix);
    struct stat st {};
    if (stat_beneath(source, plain, &st) != 0 || !S_ISREG(st.st_mode)) return -ENOENT;
    const std::uint64_t size = zel_encoded_size(std::uint64_t(st.st_size));
    if (size == 0) return -ENOENT;
    entry->shown = Shown::encoded;
    entry->source = plain;
    entry->st = st;
    entry->st.st_size = off_t(size);
    return 0;
}

}  // namespace

std::string child_path(const std::string& folder, const std::string& name) {
    return folder == "." ? name : folder + "/" + name;
}

std::string parent_path(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
}

std::string relative_path(const char* view_path) {
    while (*view_path == '/') ++view_path;
    return *view_path == '\0' ? std::string(".") : std::string(view_path);
}

int open_beneath(const Source& source, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = std::uint64_t(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, source.root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return int(fd);
    return openat(source.root, relative.c_str(), flags, mode);
}

int stat_beneath(const Source& source, const std::string& relative, struct stat* st) {
    // A name in the root has no folder on its way that could be swapped: the plain
    // call is as safe there, and a round trip shorter.
    if (relative.find('/') == std::string::npos)
        return fstatat(source.root, relative.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    const int fd = open_beneath(source, relative, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int status = fstat(fd, st) == 0 ? 0 : -errno;
    close(fd);
    return status;
}

ssize_t read_link_beneath(const Source& source, const std::string& relative, char* out, std::size_t size) {
    const int fd = open_beneath(source, relative, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    const ssize_t got = readlinkat(fd, "", out, size);
    const ssize_t status = got >= 0 ? got : -errno;
    close(fd);
    return status;
}

bool is_own_pending_name(const Source& source, const std::string& name) {
    constexpr std::size_t TAIL = 11;  // ".zel-" and six letters
    if (source.reverse || name.size() <= 1 + TAIL || name[0] != '.') return false;
    const std::string base = name.substr(1, name.size() - 1 - TAIL);
    // A hidden name keeps only the first HIDDEN_BASE_BYTES of a longer name, which cuts
    // the suffix off with the rest: that much can be the start of any long encoding's
    // name. A running writer's file stays all the same: it is held locked.
    const bool cut = base.size() == HIDDEN_BASE_BYTES;
    return (cut || ends_in_suffix(base, source.suffix)) && is_pending_hidden_name(name, base);
}

int open_parent(const Source& source, const std::string& relative, Beneath* at) {
    at->name = last_name(relative);
    at->folder = open_beneath(source, parent_path(relative), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return at->folder >= 0 ? 0 : -errno;
}

std::string held_path(const Beneath& at) { return "/proc/self/fd/" + std::to_string(at.folder) + "/" + at.name; }

bool ends_in_suffix(const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool encoded_plain_size(const Source& source, const std::string& relative, const struct stat& st,
                        std::uint64_t* plain_size) {
    if (!S_ISREG(st.st_mode)) return false;
    const HeaderKey key = header_key(st);
    {
        const std::lock_guard<std::mutex> guard(headers_lock);
        if (const auto found = headers.find(key); found != headers.end()) {
            *plain_size = found->second;
            return found->second != NOT_ENCODED;
        }
    }
    const int fd = open_beneath(source, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t header[ZEL_HEADER_BYTES];
    const ssize_t got = pread(fd, header, sizeof header, 0);
    close(fd);
    const bool encoded =
        got == ssize_t(sizeof header) && zel_decoded_size(header, std::uint64_t(st.st_size), plain_size) == ZEL_OK;
    const std::lock_guard<std::mutex> guard(headers_lock);
    if (headers.size() >= MAX_HEADERS) headers.clear();
    headers[key] = encoded ? *plain_size : NOT_ENCODED;
    return encoded;
}

int resolve(const Source& source, const std::string& relative, ViewEntry* entry) {
    *entry = ViewEntry{};
    if (relative == ".") {
        entry->shown = Shown::as_is;
        entry->source = relative;
        return stat_beneath(source, relative, &entry->st);
    }
    if (!source.writable) {
        const std::string folder = parent_path(relative);
        const std::lock_guard<std::mutex> guard(listings_lock);
        const auto listing = listings.find(folder);
        if (listing != listings.end() && monotonic_ns() - listing->second.listed_ns < LISTING_KEPT_NS) {
            const auto found = listing->second.shown.find(last_name(relative));
            if (found == listing->second.shown.end()) return -ENOENT;
            *entry = found->second;
            return 0;
        }
    }
    return source.reverse ? resolve_reverse(source, relative, entry) : resolve_forward(source, relative, entry);
}

int list_folder(const Source& source, const std::string& relative, std::vector<ListedEntry>* entries) {
    const int fd = open_beneath(source, relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* folder = fdopendir(fd);
    if (folder == nullptr) {
        const int error = errno;
        close(fd);
        return -error;
    }
    struct Found {
        std::string name;
        struct stat st;
    };
    std::vector<Found> found;
    std::vector<std::string> left_behind;
    std::unordered_map<std::string, std::size_t> by_name;
    errno = 0;
    while (const dirent* d = readdir(folder)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISREG(st.st_mode) && is_own_pending_name(source, name)) {
            if (source.writable) left_behind.push_back(name);
            continue;
        }
        by_name.emplace(name, found.size());
        found.push_back({name, st});
    }
    for (const std::string& name : left_behind) remove_left_pending_file(Beneath{fd, name});
    closedir(folder);
    Listing listing;
    listing.listed_ns = monotonic_ns();
    for (const Found& f : found) {
        ListedEntry listed{f.name, f.st};
        Shown shown = Shown::as_is;
        if (!source.reverse) {
            std::uint64_t plain = 0;
            if (ends_in_suffix(f.name, source.suffix) && by_name.count(without_suffix(f.name, source.suffix)) == 0 &&
                encoded_plain_size(source, child_path(relative, f.name), f.st, &plain)) {
                listed.name = without_suffix(f.name, source.suffix);
                listed.st.st_size = off_t(plain);
                shown = Shown::decoded;
            }
        } else if (S_ISREG(f.st.st_mode)) {
            const auto taken = by_name.find(f.name + source.suffix);
            const std::uint64_t size = zel_encoded_size(std::uint64_t(f.st.st_size));
            if (size == 0 || (taken != by_name.end() && S_ISDIR(found[taken->second].st.st_mode))) continue;
            listed.name = f.name + source.suffix;
            listed.st.st_size = off_t(size);
            shown = Shown::encoded;
        } else if (!S_ISDIR(f.st.st_mode)) {
            continue;
        }
        if (!source.writable)
            listing.shown.emplace(listed.name, ViewEntry{shown, child_path(relative, f.name), listed.st});
        entries->push_back(listed);
    }
    if (!source.writable) {
        const std::lock_guard<std::mutex> guard(listings_lock);
        if (listings.size() >= MAX_LISTINGS) listings.clear();
        listings[relative] = std::move(listing);
    }
    return 0;
}

}  // namespace zel
