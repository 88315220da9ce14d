#include "zelfs/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/file_io.h"
#include "zel/zel.h"
#include "zelfs/open_file.h"
#include "zelfs/view.h"

namespace zel {

struct SpoolNode {
    std::mutex lock;                 // writes, truncation, encoding and the fields below, one at a time
    std::string view;                // the view's path, the node's key (changed under the map's lock too)
    std::string source;              // the encoded file (changed under the map's lock too)
    int fd = -1;                     // the spool
    unsigned opens = 0;              // under the map's lock
    std::atomic<bool> dirty{false};  // written since its last encoding
    bool unlinked = false;
    mode_t mode = 0644;
    bool owner_known = false;
    uid_t uid = 0;
    gid_t gid = 0;
    bool times_set = false;  // times set after the last write, to be given to the encoding
    timespec times[2]{};
};

namespace {

// The files being written, by the view's path.
std::mutex nodes_lock;
std::unordered_map<std::string, SpoolNode*> nodes;
int spool_folder = -1;
std::atomic<unsigned> spool_names{0};

// Pieces of an encoding or a decoding copied at a time: the readers spread a piece this
// long over the helper threads.
constexpr std::size_t COPY_BYTES = std::size_t(4) << 20;

std::string folder_of(const std::string& relative) {
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? std::string(".") : relative.substr(0, slash);
}

int failure(int fallback) { return errno != 0 ? -errno : -fallback; }

OpenFile* open_file_of(const fuse_file_info* fi) {
    return fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
}

bool pwrite_all(int fd, const void* data, std::size_t n, off_t offset) {
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = pwrite(fd, bytes, n, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= std::size_t(put);
        offset += put;
    }
    return true;
}

// An unnamed file: in the spool folder, or in the folder of the encoded file, so that it
// is on the same file system and takes from the same free space.
int make_spool(const Source& source, const std::string& encoded) {
    int folder = spool_folder;
    int own = -1;
    if (folder < 0) {
        own = open_beneath(source, folder_of(encoded), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own < 0) return -errno;
        folder = own;
    }
    int fd = openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one, unlinked at once.
        for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            char name[64];
            std::snprintf(name, sizeof name, ".zelfs-spool-%ld-%u", long(getpid()), spool_names++);
            fd = openat(folder, name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            if (fd >= 0)
                unlinkat(folder, name, 0);
            else if (errno != EEXIST)
                break;
        }
    }
    const int error = errno;
    if (own >= 0) close(own);
    return fd >= 0 ? fd : -error;
}

// The decoded bytes of the encoded file into the spool.
int fill_spool(const Source& source, const std::string& encoded, int spool) {
    const int fd = open_beneath(source, encoded, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    zel_reader* reader = nullptr;
    const int opened = zel_reader_open_fd(fd, source.key.data(), &reader);
    close(fd);
    if (opened != ZEL_OK) return -EIO;
    std::vector<char> buffer(COPY_BYTES);
    int status = 0;
    const std::uint64_t size = zel_reader_size(reader);
    for (std::uint64_t offset = 0; status == 0 && offset < size;) {
        std::size_t got = 0;
        errno = 0;
        if (zel_reader_pread(reader, buffer.data(), buffer.size(), offset, &got) != ZEL_OK || got == 0)
            status = -EIO;
        else if (!pwrite_all(spool, buffer.data(), got, off_t(offset)))
            status = failure(EIO);
        offset += got;
    }
    zel_reader_close(reader);
    return status;
}

// The spool encoded whole into a pending file that replaces the encoded file by rename
// once durable; with the node's lock held. Paths are relative to the working folder,
// which is the source's root.
int encode_node(const Source& source, SpoolNode* node) {
    if (node->unlinked) {
        node->dirty = false;
        return 0;
    }
    zel_reader* reader = nullptr;
    if (zel_encoding_reader_open_fd(node->fd, source.key.data(), &reader) != ZEL_OK) return -EFBIG;
    const std::string target = node->source;
    PendingFile pending;
    errno = 0;
    if (create_pending_file(target.c_str(), &pending) != PendingCreate::ok) {
        const int status = failure(EIO);
        zel_reader_close(reader);
        return status;
    }
    const int out = int(pending.handle);
    int status = 0;
    if (fchmod(out, node->mode & 07777) != 0) status = -errno;
    // Only root may give a file away; anyone else's files are theirs already.
    if (status == 0 && node->owner_known && geteuid() == 0 && fchown(out, node->uid, node->gid) != 0) status = -errno;
    std::vector<std::uint8_t> buffer(COPY_BYTES);
    const std::uint64_t size = zel_reader_size(reader);
    for (std::uint64_t offset = 0; status == 0 && offset < size;) {
        std::size_t got = 0;
        errno = 0;
        const bool moved = zel_reader_pread(reader, buffer.data(), buffer.size(), offset, &got) == ZEL_OK && got > 0 &&
                           write_all(pending.handle, buffer.data(), got);
        if (!moved) status = failure(EIO);
        offset += got;
    }
    zel_reader_close(reader);
    if (status == 0 && node->times_set && futimens(out, node->times) != 0) status = -errno;
    errno = 0;
    if (status == 0 && !sync_pending_file(pending)) status = failure(EIO);
    if (status == 0 && !seal_pending_file(&pending)) status = failure(EIO);
    if (status == 0) {
        // The old file is held while it is replaced, so that no file made since can take
        // its identity.
        const int old = open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        const bool replacing = old >= 0 && fstat(old, &st) == 0;
        const FileIdentity replaces{true, std::uint64_t(st.st_dev), std::uint64_t(st.st_ino)};
        errno = 0;
        switch (commit_pending_file(&pending, target.c_str(), replacing ? &replaces : nullptr)) {
            case PendingCommit::ok: break;
            case PendingCommit::name_taken: status = -EEXIST; break;
            case PendingCommit::failed: status = failure(EIO); break;
        }
        if (old >= 0) close(old);
    }
    if (status != 0) abandon_pending_file(pending);
    close_pending_file(&pending);
    if (status == 0) {
        node->dirty = false;
        node->times_set = false;
    }
    return status;
}

// The node of the view's file, its opens counted; made (its spool filled from the
// encoded file, unless truncated) when the file has none. 0 or -errno.
int acquire_node(const Source& source, const std::string& view, const std::string& encoded, bool exists, bool truncate,
                 mode_t mode, SpoolNode** out) {
    const std::lock_guard<std::mutex> guard(nodes_lock);
    if (const auto found = nodes.find(view); found != nodes.end()) {
        SpoolNode* node = found->second;
        if (truncate) {
            const std::lock_guard<std::mutex> writing(node->lock);
            if (ftruncate(node->fd, 0) != 0) return -errno;
            node->dirty = true;
        }
        ++node->opens;
        *out = node;
        return 0;
    }
    const int fd = make_spool(source, encoded);
    if (fd < 0) return fd;
    auto* node = new SpoolNode;
    node->view = view;
    node->source = encoded;
    node->fd = fd;
    node->mode = mode;
    int status = 0;
    struct stat st {};
    if (exists && fstatat(source.root, encoded.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        node->mode = st.st_mode;
        node->owner_known = true;
        node->uid = st.st_uid;
        node->gid = st.st_gid;
    }
    if (exists && !truncate) status = fill_spool(source, encoded, fd);
    node->dirty = !exists || truncate;
    if (status != 0) {
        close(fd);
        delete node;
        return status;
    }
    node->opens = 1;
    nodes.emplace(view, node);
    *out = node;
    return 0;
}

// One open fewer; the last encodes what is left and ends the node.
int release_node(const Source& source, SpoolNode* node) {
    {
        const std::lock_guard<std::mutex> guard(nodes_lock);
        if (--node->opens > 0) return 0;
        const auto found = nodes.find(node->view);
        if (found != nodes.end() && found->second == node) nodes.erase(found);
    }
    int status = 0;
    {
        const std::lock_guard<std::mutex> writing(node->lock);
        if (node->dirty) status = encode_node(source, node);
    }
    close(node->fd);
    delete node;
    return status;
}

// The node of a view path, if the file is being written; with the map's lock held.
SpoolNode* node_at(const std::string& view) {
    const auto found = nodes.find(view);
    return found == nodes.end() ? nullptr : found->second;
}

int node_stat(const Source& source, SpoolNode* node, struct stat* st) {
    struct stat spool {};
    if (fstat(node->fd, &spool) != 0) return -errno;
    if (fstatat(source.root, node->source.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) *st = spool;
    st->st_size = spool.st_size;
    st->st_blocks = spool.st_blocks;
    if (node->dirty) st->st_mtim = spool.st_mtim;
    st->st_mode = (st->st_mode & S_IFMT) | (node->mode & 07777);
    return 0;
}

void give_to_caller(const Source& source, const std::string& relative) {
    // Files made for another user through allow_other are theirs, not zelfs's.
    if (geteuid() != 0) return;
    const fuse_context* context = fuse_get_context();
    if (fchownat(source.root, relative.c_str(), context->uid, context->gid, AT_SYMLINK_NOFOLLOW) != 0) return;
}

OpenFile* node_file(SpoolNode* node) {
    auto* file = new OpenFile;
    file->fd = node->fd;
    file->node = node;
    return file;
}

int open_as_is(const Source& source, const ViewEntry& entry, int flags, OpenFile** open) {
    if (!S_ISREG(entry.st.st_mode)) return -EINVAL;
    const int fd =
        open_beneath(source, entry.source, (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    *open = new OpenFile;
    (*open)->fd = fd;
    return 0;
}

int spool_open_at(const Source& source, const std::string& relative, int flags, OpenFile** open) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    if (entry.shown == Shown::as_is) return open_as_is(source, entry, flags, open);
    bool being_written = false;
    {
        const std::lock_guard<std::mutex> guard(nodes_lock);
        being_written = node_at(relative) != nullptr;
    }
    if (!writing && !being_written) return open_view_file(source, relative, open);
    SpoolNode* node = nullptr;
    const int status =
        acquire_node(source, relative, entry.source, true, (flags & O_TRUNC) != 0, entry.st.st_mode, &node);
    if (status != 0) return status;
    *open = node_file(node);
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    OpenFile* open = nullptr;
    if (const int status = spool_open_at(mounted_source(), relative_path(path), fi->flags, &open); status != 0)
        return status;
    fi->fh = reinterpret_cast<std::uint64_t>(open);
    return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    ViewEntry entry;
    if (resolve(source, relative, &entry) == 0) return op_open(path, fi);
    const std::string encoded = relative + source.suffix;
    struct stat st {};
    // The name is free in the view, but its encoded name holds a file the view shows as
    // it is: making the new file would replace that one unseen.
    if (fstatat(source.root, encoded.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
    SpoolNode* node = nullptr;
    if (const int status = acquire_node(source, relative, encoded, false, true, mode, &node); status != 0)
        return status;
    const fuse_context* context = fuse_get_context();
    int status = 0;
    {
        const std::lock_guard<std::mutex> writing(node->lock);
        node->owner_known = true;
        node->uid = context->uid;
        node->gid = context->gid;
        // The name exists from the start, as an encoding of nothing.
        status = encode_node(source, node);
    }
    if (status != 0) {
        {
            const std::lock_guard<std::mutex> writing(node->lock);
            node->dirty = false;
        }
        release_node(source, node);
        return status;
    }
    fi->fh = reinterpret_cast<std::uint64_t>(node_file(node));
    return 0;
}

int op_write(const char*, const char* data, std::size_t size, off_t offset, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    if (offset < 0) return -EINVAL;
    if (open->node == nullptr) return pwrite_all(open->fd, data, size, offset) ? int(size) : -errno;
    if (std::uint64_t(offset) + size > ZEL_MAX_PLAIN_SIZE) return -EFBIG;
    SpoolNode* node = open->node;
    const std::lock_guard<std::mutex> writing(node->lock);
    if (!pwrite_all(node->fd, data, size, offset)) return failure(EIO);
    node->dirty = true;
    node->times_set = false;
    return int(size);
}

int encode_if_written(SpoolNode* node) {
    const std::lock_guard<std::mutex> writing(node->lock);
    return node->dirty ? encode_node(mounted_source(), node) : 0;
}

int op_flush(const char*, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    return open->node == nullptr ? 0 : encode_if_written(open->node);
}

int op_fsync(const char*, int data_only, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    if (open->node != nullptr) return encode_if_written(open->node);
    if (open->reader != nullptr) return 0;
    return (data_only != 0 ? fdatasync(open->fd) : fsync(open->fd)) == 0 ? 0 : -errno;
}

int op_release(const char*, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    if (open->node != nullptr) {
        // A failure here has no caller left to take it; the close's flush gave it.
        release_node(mounted_source(), open->node);
        delete open;
        return 0;
    }
    close_open_file(open);
    return 0;
}

int truncate_node(SpoolNode* node, off_t size) {
    const std::lock_guard<std::mutex> writing(node->lock);
    if (ftruncate(node->fd, size) != 0) return -errno;
    node->dirty = true;
    node->times_set = false;
    return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    if (std::uint64_t(size) > ZEL_MAX_PLAIN_SIZE) return -EFBIG;
    if (OpenFile* open = open_file_of(fi); open != nullptr && open->reader == nullptr) {
        if (open->node != nullptr) return truncate_node(open->node, size);
        return ftruncate(open->fd, size) == 0 ? 0 : -errno;
    }
    if (path == nullptr) return -EBADF;
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    if (entry.shown == Shown::as_is) {
        const int fd = open_beneath(source, entry.source, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -errno;
        const int status = ftruncate(fd, size) == 0 ? 0 : -errno;
        close(fd);
        return status;
    }
    SpoolNode* node = nullptr;
    if (const int status = acquire_node(source, relative, entry.source, true, size == 0, entry.st.st_mode, &node);
        status != 0)
        return status;
    int status = truncate_node(node, size);
    if (status == 0) status = encode_if_written(node);
    const int released = release_node(source, node);
    return status != 0 ? status : released;
}

int op_unlink(const char* path) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* node = entry.shown == Shown::decoded ? node_at(relative) : nullptr;
    if (node == nullptr) return unlinkat(source.root, entry.source.c_str(), 0) == 0 ? 0 : -errno;
    // Under the node's lock, so that no encoding under way brings the name back.
    const std::lock_guard<std::mutex> writing(node->lock);
    if (unlinkat(source.root, entry.source.c_str(), 0) != 0) return -errno;
    node->unlinked = true;
    nodes.erase(relative);
    return 0;
}

// The nodes at from and below it follow a rename to to; with the map's lock held.
void move_nodes(const std::string& from, const std::string& to, const std::string& from_source,
                const std::string& to_source) {
    std::vector<SpoolNode*> moved;
    for (auto it = nodes.begin(); it != nodes.end();) {
        const std::string& view = it->first;
        if (view == from ||
            (view.size() > from.size() && view.compare(0, from.size(), from) == 0 && view[from.size()] == '/')) {
            moved.push_back(it->second);
            it = nodes.erase(it);
        } else {
            ++it;
        }
    }
    for (SpoolNode* node : moved) {
        const std::lock_guard<std::mutex> writing(node->lock);
        if (node->view == from) {
            node->view = to;
            node->source = to_source;
        } else {
            node->view = to + node->view.substr(from.size());
            node->source = to + node->source.substr(from_source.size());
        }
        nodes[node->view] = node;
    }
}

int op_rename(const char* from_path, const char* to_path, unsigned flags) {
    if ((flags & RENAME_EXCHANGE) != 0) return -EINVAL;
    const Source& source = mounted_source();
    const std::string from = relative_path(from_path), to = relative_path(to_path);
    ViewEntry old_entry, new_entry;
    if (const int status = resolve(source, from, &old_entry); status != 0) return status;
    const int found = resolve(source, to, &new_entry);
    if (found != 0 && found != -ENOENT) return found;
    if (found == 0 && (flags & RENAME_NOREPLACE) != 0) return -EEXIST;
    std::string target = to;
    std::string also_remove;  // the entry that showed under the new name, when it has another source name
    if (old_entry.shown == Shown::decoded) {
        target = to + source.suffix;
        if (found == 0 && new_entry.shown == Shown::as_is) {
            if (S_ISDIR(new_entry.st.st_mode)) return -EISDIR;
            also_remove = new_entry.source;
        }
        struct stat st {};
        // An encoded name the view shows as it is would be replaced unseen.
        if ((found != 0 || new_entry.shown != Shown::decoded) &&
            fstatat(source.root, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return -EEXIST;
    } else if (found == 0 && new_entry.shown == Shown::decoded) {
        also_remove = new_entry.source;
    }
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* moving = node_at(from);
    SpoolNode* replaced = found == 0 ? node_at(to) : nullptr;
    std::unique_lock<std::mutex> moving_lock, replaced_lock;
    if (moving != nullptr) moving_lock = std::unique_lock<std::mutex>(moving->lock);
    if (replaced != nullptr && replaced != moving) replaced_lock = std::unique_lock<std::mutex>(replaced->lock);
    if (renameat(source.root, old_entry.source.c_str(), source.root, target.c_str()) != 0) return -errno;
    if (!also_remove.empty()) unlinkat(source.root, also_remove.c_str(), 0);
    if (replaced != nullptr && replaced != moving) {
        replaced->unlinked = true;
        nodes.erase(to);
    }
    if (moving_lock.owns_lock()) moving_lock.unlock();
    if (replaced_lock.owns_lock()) replaced_lock.unlock();
    move_nodes(from, to, old_entry.source, target);
    return 0;
}

// The entry's source path, for the calls that change it in place.
int source_of(const char* path, std::string* out) {
    ViewEntry entry;
    if (const int status = resolve(mounted_source(), relative_path(path), &entry); status != 0) return status;
    *out = entry.source;
    return 0;
}

int op_mkdir(const char* path, mode_t mode) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    if (mkdirat(source.root, relative.c_str(), mode) != 0) return -errno;
    give_to_caller(source, relative);
    return 0;
}

int op_rmdir(const char* path) {
    std::string from;
    if (const int status = source_of(path, &from); status != 0) return status;
    return unlinkat(mounted_source().root, from.c_str(), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

int op_symlink(const char* target, const char* path) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    if (symlinkat(target, source.root, relative.c_str()) != 0) return -errno;
    give_to_caller(source, relative);
    return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    const Source& source = mounted_source();
    const OpenFile* open = open_file_of(fi);
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* node = open != nullptr && open->node != nullptr ? open->node
                      : path != nullptr                        ? node_at(relative_path(path))
                                                               : nullptr;
    if (node != nullptr) {
        const std::lock_guard<std::mutex> writing(node->lock);
        node->mode = mode;
        if (node->unlinked) return 0;
        return fchmodat(source.root, node->source.c_str(), mode, 0) == 0 ? 0 : -errno;
    }
    std::string target;
    if (path == nullptr) return -EBADF;
    if (const int status = source_of(path, &target); status != 0) return status;
    return fchmodat(source.root, target.c_str(), mode, 0) == 0 ? 0 : -errno;
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    const Source& source = mounted_source();
    const OpenFile* open = open_file_of(fi);
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* node = open != nullptr && open->node != nullptr ? open->node
                      : path != nullptr                        ? node_at(relative_path(path))
                                                               : nullptr;
    std::string target;
    if (node != nullptr) {
        const std::lock_guard<std::mutex> writing(node->lock);
        if (uid != uid_t(-1)) node->uid = uid;
        if (gid != gid_t(-1)) node->gid = gid;
        node->owner_known = true;
        if (node->unlinked) return 0;
        target = node->source;
    } else {
        if (path == nullptr) return -EBADF;
        if (const int status = source_of(path, &target); status != 0) return status;
    }
    return fchownat(source.root, target.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int op_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    const Source& source = mounted_source();
    const OpenFile* open = open_file_of(fi);
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* node = open != nullptr && open->node != nullptr ? open->node
                      : path != nullptr                        ? node_at(relative_path(path))
                                                               : nullptr;
    std::string target;
    if (node != nullptr) {
        const std::lock_guard<std::mutex> writing(node->lock);
        // Times set before the encoding (cp -p, tar, rsync) are the encoding's.
        node->times[0] = times[0];
        node->times[1] = times[1];
        node->times_set = true;
        if (node->unlinked) return 0;
        target = node->source;
    } else {
        if (path == nullptr) return -EBADF;
        if (const int status = source_of(path, &target); status != 0) return status;
    }
    return utimensat(source.root, target.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

}  // namespace

bool set_spool_folder(const std::string& path) {
    if (path.empty()) return true;
    spool_folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return spool_folder >= 0;
}

// The map's lock, not the node's, so that a look at a file never waits for its encoding.
bool spool_stat(const std::string& relative, struct stat* st) {
    const std::lock_guard<std::mutex> guard(nodes_lock);
    SpoolNode* node = node_at(relative);
    return node != nullptr && node_stat(mounted_source(), node, st) == 0;
}

int spool_file_stat(const OpenFile& open, struct stat* st) {
    const std::lock_guard<std::mutex> guard(nodes_lock);
    return node_stat(mounted_source(), open.node, st);
}

void add_spool_operations(fuse_operations* ops) {
    ops->open = op_open;
    ops->create = op_create;
    ops->write = op_write;
    ops->flush = op_flush;
    ops->fsync = op_fsync;
    ops->release = op_release;
    ops->truncate = op_truncate;
    ops->unlink = op_unlink;
    ops->rename = op_rename;
    ops->mkdir = op_mkdir;
    ops->rmdir = op_rmdir;
    ops->symlink = op_symlink;
    ops->chmod = op_chmod;
    ops->chown = op_chown;
    ops->utimens = op_utimens;
}

}  // namespace zel
