/*
 * Serves the view's read side to libfuse: paths are resolved against the mounted source, folders
 * are listed by name, and file contents are read through an OpenFile. The Source travels as the
 * FUSE context's private_data, from which the callbacks fetch it through mounted_source. Between
 * calls, state sits in fi->fh: opendir puts a heap string there and open an OpenFile, each given
 * up in its matching release call. view_operations fills the table and, for a writable source,
 * lets add_spool_operations replace some of its entries.
 */
#include "zelfs/view.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "zel/zel.h"
#include "zelfs/open_file.h"
#include "zelfs/spool.h"

namespace zel {

// The handle is the pointer itself, so this is for file handles alone; a folder's handle holds a
// std::string and must not be passed here.
OpenFile* open_file_of(const fuse_file_info* fi) {
    return fi == nullptr ? nullptr : reinterpret_cast<OpenFile*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
}

namespace {

void* view_init(fuse_conn_info* conn, fuse_config* cfg) {
    // The kernel reads ahead no further than this and its own setting allow (here its
    // requests stayed at 256 KiB); asking for less would only cut them shorter.
    conn->max_readahead = 1U << 20;
    // The kernel looks each name up after a listing whatever the listing carried, so
    // listings carry names alone; the headers they read are kept for those lookups.
    conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS);
    cfg->use_ino = 0;
    // Open files are reached through their handle, also once unlinked.
    cfg->nullpath_ok = 1;
    cfg->hard_remove = 1;
    // The longer of the two kernel cache timeouts, but at least one second: timeouts of 0.5 and
    // 0.25 give 1.0, handed on as 1000000000 ns.
    const double held = std::max({cfg->attr_timeout, cfg->entry_timeout, 1.0});
    set_view_memory_ns(std::int64_t(held * 1e9));
    // What init returns becomes private_data for the later calls, so it must stay the Source that
    // mounted_source casts it to.
    return fuse_get_context()->private_data;
}

int view_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const Source& source = mounted_source();
    if (const OpenFile* open = open_file_of(fi); open != nullptr && path == nullptr)
        return open->node != nullptr ? spool_file_stat(*open, st) : open_file_stat(*open, st);
    if (path == nullptr) return -ENOENT;
    const std::string relative = relative_path(path);
    // A file being written answers from its spool, as its encoded file may still hold the older
    // contents.
    if (source.writable && spool_stat(relative, st)) return 0;
    ViewEntry entry;
    if (const int status = resolve(source, relative, &entry); status != 0) return status;
    *st = entry.st;
    return 0;
}

int view_readlink(const char* path, char* out, std::size_t size) {
    ViewEntry entry;
    if (const int status = resolve(mounted_source(), relative_path(path), &entry); status != 0) return status;
    if (entry.shown != Shown::as_is || size == 0) return -EINVAL;
    // One byte is kept back for the terminator: a buffer of 4096 takes at most 4095 bytes of
    // target. Size 0 is refused above, since size - 1 would wrap.
    const ssize_t got = read_link_beneath(mounted_source(), entry.source, out, size - 1);
    if (got < 0) return int(got);
    out[got] = '\0';
    return 0;
}

// The folder's path is kept with its handle: with nullpath_ok, readdir is not given it.
int view_opendir(const char* path, fuse_file_info* fi) {
    ViewEntry entry;
    const std::string relative = relative_path(path);
    if (const int status = resolve(mounted_source(), relative, &entry); status != 0) return status;
    if (!S_ISDIR(entry.st.st_mode)) return -ENOTDIR;
    fi->fh = reinterpret_cast<std::uint64_t>(new std::string(relative));
    return 0;
}

int view_releasedir(const char*, fuse_file_info* fi) {
    delete reinterpret_cast<std::string*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
    return 0;
}

int view_readdir(const char*, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
    const std::string& relative = *reinterpret_cast<const std::string*>(fi->fh);  // NOLINT(performance-no-int-to-ptr)
    std::vector<ListedEntry> entries;
    if (const int status = list_folder(mounted_source(), relative, &entries); status != 0) return status;
    // An offset of 0 to each fill hands libfuse the whole listing in one call, which is why the
    // offset argument is ignored.
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const ListedEntry& e : entries)
        if (fill(buffer, e.name.c_str(), nullptr, 0, fuse_fill_dir_flags(0)) != 0) break;
    return 0;
}

int view_open(const char* path, fuse_file_info* fi) {
    const Source& source = mounted_source();
    // O_TRUNC counts as writing even with O_RDONLY, since it would empty the file.
    const bool writing = (fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0;
    if (writing && !source.writable) return -EROFS;
    OpenFile* open = nullptr;
    const int status = open_view_file(source, relative_path(path), &open);
    if (status != 0) return status;
    fi->fh = reinterpret_cast<std::uint64_t>(open);
    fi->direct_io = open->changed_lately ? 1 : 0;
    return 0;
}

int view_read(const char*, char* out, std::size_t size, off_t offset, fuse_file_info* fi) {
    return read_open_file(*open_file_of(fi), out, size, offset);
}

int view_release(const char*, fuse_file_info* fi) {
    close_open_file(open_file_of(fi));
    return 0;
}

int view_statfs(const char*, struct statvfs* st) { return fstatvfs(mounted_source().root, st) == 0 ? 0 : -errno; }

}  // namespace

const Source& mounted_source() { return *static_cast<const Source*>(fuse_get_context()->private_data); }

fuse_operations view_operations(const Source& source) {
    fuse_operations ops{};
    ops.init = view_init;
    ops.getattr = view_getattr;
    ops.readlink = view_readlink;
    ops.opendir = view_opendir;
    ops.readdir = view_readdir;
    ops.releasedir = view_releasedir;
    ops.open = view_open;
    ops.read = view_read;
    ops.release = view_release;
    ops.statfs = view_statfs;
    // This must come after the assignments above, as it overwrites open and release.
    if (source.writable) add_spool_operations(&ops);
    return ops;
}

}  // namespace zel
