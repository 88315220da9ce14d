#include "zelfs/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "platform/file_io.h"
#include "zel/zel.h"
#include "zelfs/spool_node.h"
#include "zelfs/view.h"

namespace zel {

std::mutex spool_nodes_lock;

namespace {

std::unordered_map<std::string, SpoolNode*> nodes;
int spool_folder = -1;
std::atomic<unsigned> spool_names{0};

// Pieces of an encoding or a decoding copied at a time: the readers spread a piece this
// long over the helper threads.
constexpr std::size_t COPY_BYTES = std::size_t(4) << 20;

// An unnamed file: in the spool folder, or in the folder of the encoded file, so that it
// is on the same file system and takes from the same free space.
int make_spool(const Source& source, const std::string& encoded) {
    int folder = spool_folder;
    int own = -1;
    if (folder < 0) {
        own = open_beneath(source, parent_path(encoded), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// A library call that returned status: -errno of its failure where the system gave
// one, else -EIO.
int library_failure(int status) {
    zel_failure f;
    zel_last_failure(&f);
    return f.status == status && f.cause == ZEL_CAUSE_SYSTEM && f.error_number != 0 ? -f.error_number : -EIO;
}

// Every byte of the reader's view, in pieces that it spreads over the helper threads,
// through put(bytes, n, offset); 0 or -errno.
template <typename Put>
int copy_view(zel_reader* reader, Put put) {
    std::vector<char> buffer(COPY_BYTES);
    const std::uint64_t size = zel_reader_size(reader);
    for (std::uint64_t offset = 0; offset < size;) {
        std::size_t got = 0;
        const int status = zel_reader_pread(reader, buffer.data(), buffer.size(), offset, &got);
        if (status != ZEL_OK) return library_failure(status);
        if (got == 0) return -EIO;
        errno = 0;
        if (!put(buffer.data(), got, offset)) return failure(EIO);
        offset += got;
    }
    return 0;
}

// The decoded bytes of the encoded file into the spool.
int fill_spool(const Source& source, const std::string& encoded, int spool) {
    const int fd = open_beneath(source, encoded, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    zel_reader* reader = nullptr;
    const int opened = zel_reader_open_fd(fd, source.key.data(), &reader);
    close(fd);
    if (opened != ZEL_OK) return -EIO;
    const int status = copy_view(reader, [spool](const char* bytes, std::size_t n, std::uint64_t offset) {
        return pwrite_all(spool, bytes, n, off_t(offset));
    });
    zel_reader_close(reader);
    return status;
}

}  // namespace

int failure(int fallback) { return errno != 0 ? -errno : -fallback; }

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
    // The folder is held open beneath the root for the length of the encoding, and the
    // pending file named through it.
    Beneath at;
    if (const int status = open_parent(source, node->source, &at); status != 0) {
        zel_reader_close(reader);
        return status;
    }
    const std::string target = held_path(at);
    PendingFile pending;
    errno = 0;
    if (create_pending_file(target.c_str(), &pending) != PendingCreate::ok) {
        const int status = failure(EIO);
        zel_reader_close(reader);
        close(at.folder);
        return status;
    }
    const int out = int(pending.handle);
    int status = 0;
    if (fchmod(out, node->mode & 07777) != 0) status = -errno;
    // Only root may give a file away; anyone else's files are theirs already.
    if (status == 0 && node->owner_known && geteuid() == 0 && fchown(out, node->uid, node->gid) != 0) status = -errno;
    if (status == 0)
        status = copy_view(reader, [&pending](const char* bytes, std::size_t n, std::uint64_t) {
            return write_all(pending.handle, bytes, n);
        });
    zel_reader_close(reader);
    if (status == 0 && node->times_set && futimens(out, node->times) != 0) status = -errno;
    errno = 0;
    if (status == 0 && !sync_pending_file(pending)) status = failure(EIO);
    if (status == 0 && !seal_pending_file(&pending)) status = failure(EIO);
    if (status == 0) {
        // The old file is held while it is replaced, so that no file made since can take
        // its identity.
        const int old = openat(at.folder, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
    close(at.folder);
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
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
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
    if (exists && stat_beneath(source, encoded, &st) == 0) {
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
        const std::lock_guard<std::mutex> guard(spool_nodes_lock);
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
    if (stat_beneath(source, node->source, st) != 0) *st = spool;
    st->st_size = spool.st_size;
    st->st_blocks = spool.st_blocks;
    if (node->dirty) st->st_mtim = spool.st_mtim;
    st->st_mode = (st->st_mode & S_IFMT) | (node->mode & 07777);
    return 0;
}

OpenFile* node_file(SpoolNode* node) {
    auto* file = new OpenFile;
    file->fd = node->fd;
    file->node = node;
    return file;
}

int encode_if_written(SpoolNode* node) {
    const std::lock_guard<std::mutex> writing(node->lock);
    return node->dirty ? encode_node(mounted_source(), node) : 0;
}

int truncate_node(SpoolNode* node, off_t size) {
    const std::lock_guard<std::mutex> writing(node->lock);
    if (ftruncate(node->fd, size) != 0) return -errno;
    node->dirty = true;
    node->times_set = false;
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

void forget_node(const std::string& view) { nodes.erase(view); }

bool set_spool_folder(const std::string& path) {
    if (path.empty()) return true;
    spool_folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return spool_folder >= 0;
}

// The map's lock, not the node's, so that a look at a file never waits for its encoding.
bool spool_stat(const std::string& relative, struct stat* st) {
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    SpoolNode* node = node_at(relative);
    return node != nullptr && node_stat(mounted_source(), node, st) == 0;
}

int spool_file_stat(const OpenFile& open, struct stat* st) {
    const std::lock_guard<std::mutex> guard(spool_nodes_lock);
    return node_stat(mounted_source(), open.node, st);
}

}  // namespace zel
