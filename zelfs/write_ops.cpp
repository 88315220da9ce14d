// The writing operations of -o rw, on the spools of zelfs/spool_node.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "zel/zel.h"
#include "zelfs/open_file.h"
#include "zelfs/spool.h"
#include "zelfs/spool_node.h"
#include "zelfs/view.h"

namespace zel {

namespace {

// With the map's lock held: the node of a file being written that an attribute call
// changes, through its open file or, for a call by name alone, its view path; null when
// the file is not being written.
SpoolNode* node_of_call(const char* path, const fuse_file_info* fi) {
    // The handle's node is preferred to the path, which may be null or name another file once this
    // one was unlinked.
    if (const OpenFile* open = open_file_of(fi); open != nullptr && open->node != nullptr) return open->node;
    return path != nullptr ? node_at(relative_path(path)) : nullptr;
}

// A symbolic link put in the file's place meanwhile is refused, not followed.
int change_mode(const Source& source, const std::string& relative, mode_t mode) {
    return beneath(source, relative, [mode](int folder, const char* name) {
        return fchmodat(folder, name, mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    });
}

// Runs after the entry was made, so a failed chown is not passed on and the entry keeps the owner
// it was created with. Without root a chown to another user would be refused, so none is tried.
void give_to_caller(const Source& source, const std::string& relative) {
    // Files made for another user through allow_other are theirs, not zelfs's.
    if (geteuid() != 0) return;
    const fuse_context* context = fuse_get_context();
    beneath(source, relative, [context](int folder, const char* name) {
        return fchownat(folder, name, context->uid, context->gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
    });
}

int open_as_is(const Source& source, const ViewEntry& entry, int flags, OpenFile** open) {
    // Opening a FIFO here could block the operation until its other end is opened.
    if (!S_ISREG(entry.st.st_mode)) return -EINVAL;
    // The entry was already resolved, so the creation flags are dropped: if the name has vanished
    // since, the open fails instead of making a new file. O_TRUNC stays and acts on the source
    // file directly.
    const int fd =
        open_beneath(source, entry.source, (flags & ~(O_CREAT | O_EXCL | O_NOCTTY)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    *open = new OpenFile;
    (*open)->fd = fd;
    return 0;
}

// Chooses between three kinds of handle. An entry shown as it is opens its source file; a decoded
// file opened for reading that has no node gets the ordinary reader; a decoded file opened for
// writing, or one already being written, shares the node. A reader that opens a file in the middle
// of being written therefore sees the bytes in the spool, not the last encoding.
int spool_open_at(const Source& source, const std::string& relative, int flags, OpenFile** open) {
    const bool writing = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    if (entry.shown == Shown::as_is) return open_as_is(source, entry, flags, open);
    bool being_written = false;
    {
        // Held for the lookup alone, and the pointer is not kept: a node not counted as open could
        // end once the lock is released. acquire_node finds or makes the node and counts the open.
        const std::lock_guard<std::mutex> guard(spool_nodes_lock);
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
    fi->direct_io = open->changed_lately ? 1 : 0;
    return 0;
}

// An existing name is opened as op_open would. A new one is stored under its view path plus the
// suffix, so with a suffix of .x the name a/b becomes a/b.x, and it is encoded once, empty, before
// the call returns.
int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    ViewEntry entry;
    if (resolve(source, relative, &entry) == 0) return op_open(path, fi);
    const std::string encoded = relative + source.suffix;
    struct stat st {};
    // The name is free in the view, but its encoded name holds a file the view shows as
    // it is: making the new file would replace that one unseen.
    if (stat_beneath(source, encoded, &st) == 0) return -EEXIST;
    SpoolNode* node = nullptr;
    // With exists false and truncate true there is nothing to decode, and the spool starts empty.
    if (const int status = acquire_node(source, relative, encoded, false, true, mode, &node); status != 0)
        return status;
    const fuse_context* context = fuse_get_context();
    int status = 0;
    {
        // The owner is noted before encode_node, so that the first encoded file can already carry
        // the caller's ids. The scope ends the lock before release_node below, which may end the
        // node and its mutex with it.
        const std::lock_guard<std::mutex> writing(node->lock);
        node->owner_known = true;
        node->uid = context->uid;
        node->gid = context->gid;
        // The name exists from the start, as an encoding of nothing.
        status = encode_node(source, node);
    }
    if (status != 0) {
        {
            // The last release encodes what is left, so the mark is cleared to keep it from
            // repeating the encoding that has just failed.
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
    // Checked before the cast below, which would turn a negative offset into a huge positive one.
    if (offset < 0) return -EINVAL;
    if (open->node == nullptr) return pwrite_all(open->fd, data, size, offset) ? int(size) : -errno;
    // The end of the write is what counts: 10 bytes at the limit minus 10 are accepted, 11 bytes
    // there give EFBIG. Files written in place returned above and are not held to this limit.
    if (std::uint64_t(offset) + size > ZEL_MAX_PLAIN_SIZE) return -EFBIG;
    SpoolNode* node = open->node;
    const std::lock_guard<std::mutex> writing(node->lock);
    // failure must come straight after the write, while errno is still that of the write.
    if (!pwrite_all(node->fd, data, size, offset)) return failure(EIO);
    node->dirty = true;
    // A write is newer than times set before it, so those are dropped; times set after the last
    // write stay for the encoding.
    node->times_set = false;
    return int(size);
}

// FUSE calls flush at each close of a descriptor, duplicates included, and its result is what
// close returns. Encoding here rather than in release is what lets the caller learn that it
// failed. encode_if_written is called without the node's lock, unlike encode_node, which needs it
// held.
int op_flush(const char*, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    return open->node == nullptr ? 0 : encode_if_written(open->node);
}

int op_fsync(const char*, int data_only, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    // data_only makes no difference here, since the encoding replaces the whole file.
    if (open->node != nullptr) return encode_if_written(open->node);
    // A handle with a reader only reads decoded bytes, so it has nothing to make durable.
    if (open->reader != nullptr) return 0;
    return (data_only != 0 ? fdatasync(open->fd) : fsync(open->fd)) == 0 ? 0 : -errno;
}

int op_release(const char*, fuse_file_info* fi) {
    OpenFile* open = open_file_of(fi);
    // The OpenFile belongs to this open alone and is deleted here. The node may be shared with
    // other opens, so its end is left to release_node, which counts them.
    if (open->node != nullptr) {
        // A failure here has no caller left to take it; the close's flush gave it.
        release_node(mounted_source(), open->node);
        delete open;
        return 0;
    }
    close_open_file(open);
    return 0;
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (size < 0) return -EINVAL;
    if (std::uint64_t(size) > ZEL_MAX_PLAIN_SIZE) return -EFBIG;
    // A handle with a reader has nothing to cut, so the call goes on by path, as it does without a
    // handle.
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
    // For size 0 the node is made truncated, which spares decoding contents that would be dropped
    // at once. For size 100 the spool is first filled from the encoded file, then set to 100
    // bytes.
    if (const int status = acquire_node(source, relative, entry.source, true, size == 0, entry.st.st_mode, &node);
        status != 0)
        return status;
    // A truncation by name has no close to follow it, so the result is encoded here, where a
    // failure can still be returned.
    int status = truncate_node(node, size);
    if (status == 0) status = encode_if_written(node);
    // Released even when a step above failed, or the count of opens would stay too high and the
    // node would not end. The earlier failure is the one returned.
    const int released = release_node(source, node);
    return status != 0 ? status : released;
}

int op_unlink(const char* path) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    // Only a decoded entry is looked up; one shown as it is has its own source file removed
    // directly.
    SpoolNode* node = entry.shown == Shown::decoded ? node_at(relative) : nullptr;
    const auto remove = [](int folder, const char* name) { return unlinkat(folder, name, 0) == 0 ? 0 : -errno; };
    if (node == nullptr) return beneath(source, entry.source, remove);
    // Under the node's lock, so that no encoding under way brings the name back.
    const std::lock_guard<std::mutex> writing(node->lock);
    if (const int status = beneath(source, entry.source, remove); status != 0) return status;
    // Set only once the name is gone from the disk. Handles still open keep the node and its
    // spool, while the flag makes chmod, chown and utimens leave the name alone, as another file
    // may have taken it. Leaving the map lets a new file of that name get a node of its own.
    node->unlinked = true;
    forget_node(relative);
    return 0;
}

// Resolves both names, works out the source name to rename to, renames on the disk, then brings
// the nodes into line. The nodes change only after the disk rename succeeded, so a failure returns
// with them as they were.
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
    // The two kinds of entry store one view name under different source names. With a suffix of
    // .x, renaming decoded a to b moves a.x to b.x; if b was shown as it is, file b would remain
    // beside it and is removed afterwards. The other way round, moving an as-is a over a decoded b
    // puts it at b, and b.x is what must go.
    if (old_entry.shown == Shown::decoded) {
        target = to + source.suffix;
        if (found == 0 && new_entry.shown == Shown::as_is) {
            if (S_ISDIR(new_entry.st.st_mode)) return -EISDIR;
            also_remove = new_entry.source;
        }
        struct stat st {};
        // An encoded name the view shows as it is would be replaced unseen.
        if ((found != 0 || new_entry.shown != Shown::decoded) && stat_beneath(source, target, &st) == 0) return -EEXIST;
    } else if (found == 0 && new_entry.shown == Shown::decoded) {
        also_remove = new_entry.source;
    }
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    SpoolNode* moving = node_at(from);
    SpoolNode* replaced = found == 0 ? node_at(to) : nullptr;
    // Both node locks keep an encoding of either file from replacing a source name while renameat
    // runs. Holding the map's lock first keeps two renames from taking the same pair in opposite
    // orders. When both names lead to one node it is locked once, since a std::mutex must not be
    // locked twice by one thread.
    std::unique_lock<std::mutex> moving_lock, replaced_lock;
    if (moving != nullptr) moving_lock = std::unique_lock<std::mutex>(moving->lock);
    if (replaced != nullptr && replaced != moving) replaced_lock = std::unique_lock<std::mutex>(replaced->lock);
    Beneath from_at, to_at;
    int renamed = open_parent(source, old_entry.source, &from_at);
    if (renamed == 0) renamed = open_parent(source, target, &to_at);
    if (renamed == 0 && renameat(from_at.folder, from_at.name.c_str(), to_at.folder, to_at.name.c_str()) != 0)
        renamed = -errno;
    if (from_at.folder >= 0) close(from_at.folder);
    if (to_at.folder >= 0) close(to_at.folder);
    if (renamed != 0) return renamed;
    // Left until the rename has succeeded, so that a failed rename does not cost the entry under
    // the new name.
    if (!also_remove.empty())
        beneath(source, also_remove, [](int folder, const char* name) { return unlinkat(folder, name, 0); });
    // Handles open on the replaced file keep their node, marked as unlinked, and the new name is
    // freed in the map for the moving node.
    if (replaced != nullptr && replaced != moving) {
        replaced->unlinked = true;
        forget_node(to);
    }
    if (moving_lock.owns_lock()) moving_lock.unlock();
    if (replaced_lock.owns_lock()) replaced_lock.unlock();
    // This matters for folders too: renaming d to e must carry a node at d/f over to e/f, although
    // d itself has no node.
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

// Folders take no suffix, so the view path is used as the source path unchanged.
int op_mkdir(const char* path, mode_t mode) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    if (const int status =
            beneath(source, relative,
                    [mode](int folder, const char* name) { return mkdirat(folder, name, mode) == 0 ? 0 : -errno; });
        status != 0)
        return status;
    give_to_caller(source, relative);
    return 0;
}

// AT_REMOVEDIR makes unlinkat act as rmdir: it fails on a folder that is not empty and on an entry
// that is not a folder.
int op_rmdir(const char* path) {
    std::string from;
    if (const int status = source_of(path, &from); status != 0) return status;
    return beneath(mounted_source(), from,
                   [](int folder, const char* name) { return unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : -errno; });
}

// The target text is stored exactly as given, neither resolved nor given the suffix, and
// view_readlink hands back what is stored.
int op_symlink(const char* target, const char* path) {
    const Source& source = mounted_source();
    const std::string relative = relative_path(path);
    if (const int status = beneath(
            source, relative,
            [target](int folder, const char* name) { return symlinkat(target, folder, name) == 0 ? 0 : -errno; });
        status != 0)
        return status;
    give_to_caller(source, relative);
    return 0;
}

// For a file being written, the mode goes both on the node and on the encoded file. The next
// encoding puts a new file in that one's place, so a mode set on the disk alone would go with the
// old file.
int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    const Source& source = mounted_source();
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    SpoolNode* node = node_of_call(path, fi);
    if (node != nullptr) {
        const std::lock_guard<std::mutex> writing(node->lock);
        node->mode = mode;
        if (node->unlinked) return 0;
        return change_mode(source, node->source, mode);
    }
    std::string target;
    if (path == nullptr) return -EBADF;
    if (const int status = source_of(path, &target); status != 0) return status;
    return change_mode(source, target, mode);
}

// An owner or times call: kept on the node of a file being written, for its encoding
// still to come, and made on the encoded file that is there, unless the node's file was
// unlinked.
template <typename Keep, typename Change>
int change_attributes(const char* path, fuse_file_info* fi, Keep keep, Change change) {
    const Source& source = mounted_source();
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    SpoolNode* node = node_of_call(path, fi);
    std::string target;
    if (node != nullptr) {
        const std::lock_guard<std::mutex> writing(node->lock);
        // Kept on the node before the disk is touched: if an encoding replaces the file between
        // the two steps, it starts with the new values already on the node.
        keep(node);
        if (node->unlinked) return 0;
        target = node->source;
    } else {
        // A handle without a node is not enough here: the change is made by name, so a null path
        // leaves nothing to act on.
        if (path == nullptr) return -EBADF;
        if (const int status = source_of(path, &target); status != 0) return status;
    }
    return beneath(source, target, change);
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    return change_attributes(
        path, fi,
        [uid, gid](SpoolNode* node) {
            // An id of -1 means leave it as it is, both for the node here and for fchownat below.
            if (uid != uid_t(-1)) node->uid = uid;
            if (gid != gid_t(-1)) node->gid = gid;
            node->owner_known = true;
        },
        [uid, gid](int folder, const char* name) {
            return fchownat(folder, name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
        });
}

int op_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    return change_attributes(
        path, fi,
        [times](SpoolNode* node) {
            // Times set before the encoding (cp -p, tar, rsync) are the encoding's.
            node->times[0] = times[0];
            node->times[1] = times[1];
            // Stands until the next op_write clears it, so the order of calls decides: write then
            // utimens keeps these times, utimens then write drops them.
            node->times_set = true;
        },
        [times](int folder, const char* name) {
            return utimensat(folder, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
        });
}

}  // namespace

// Replaces open and release together, because a handle made by op_open may hold a node that only
// op_release counts down. The entries not set here, such as read, getattr and the folder calls,
// stay those of view_operations.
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
