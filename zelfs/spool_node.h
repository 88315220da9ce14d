#pragma once
// The spools of -o rw (zelfs/spool.h says what they are), shared by their keeping
// (spool.cpp) and the writing operations (write_ops.cpp). Locks are taken in this
// order: the map's (spool_nodes_lock), then a node's; an encoding holds its node's only.
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>

#include "zelfs/fuse_api.h"
#include "zelfs/open_file.h"
#include "zelfs/source.h"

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

// Guards the map of the files being written, by the view's path.
extern std::mutex spool_nodes_lock;

// -errno, or -fallback when errno is 0.
int failure(int fallback);

bool pwrite_all(int fd, const void* data, std::size_t n, off_t offset);

// The spool encoded whole into a pending file that replaces the encoded file by rename
// once durable; with the node's lock held.
int encode_node(const Source& source, SpoolNode* node);

// The node of the view's file, its opens counted; made (its spool filled from the
// encoded file, unless truncated) when the file has none. 0 or -errno.
int acquire_node(const Source& source, const std::string& view, const std::string& encoded, bool exists, bool truncate,
                 mode_t mode, SpoolNode** out);

// One open fewer; the last encodes what is left and ends the node.
int release_node(const Source& source, SpoolNode* node);

// With the map's lock held: the node of a view path (null if it is not being written),
// and its leaving the map (its opens keep it).
SpoolNode* node_at(const std::string& view);
void forget_node(const std::string& view);

// The view's stat of a file being written; with the map's lock held.
int node_stat(const Source& source, SpoolNode* node, struct stat* st);

OpenFile* node_file(SpoolNode* node);

// Under the node's lock.
int encode_if_written(SpoolNode* node);
int truncate_node(SpoolNode* node, off_t size);

// The nodes at from and below it follow a rename to to; with the map's lock held.
void move_nodes(const std::string& from, const std::string& to, const std::string& from_source,
                const std::string& to_source);

}  // namespace zel
