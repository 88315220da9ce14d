#pragma once
// One open file of the view: a reader of the library (a decoded or an encoded view), a
// source file read as it is, or a file being written through its spool.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zel/zel.h"
#include "zelfs/source.h"

namespace zel {

struct SpoolNode;
struct ReadAhead;

struct OpenFile {
    int fd = -1;                   // the source file, or the node's spool (not this file's to close)
    zel_reader* reader = nullptr;  // the view's bytes, when they are not the file's own
    ReadAhead* ahead = nullptr;    // the reader's, when it could be had
    SpoolNode* node = nullptr;     // -o rw: the file's spool
    bool changed_lately = false;   // the source changed within what the kernel may hold of it
};

// How long the kernel may hold what the view told it of a name (the longest of FUSE's
// attribute and entry times and the view's own listings), set at the mount.
void set_view_memory_ns(std::int64_t ns);

// The view's file at relative, for reading; 0 or -errno.
int open_view_file(const Source& source, const std::string& relative, OpenFile** open);

// Like pread; a source cut short under a reader is -EIO, never bytes of another file.
int read_open_file(const OpenFile& open, char* out, std::size_t size, off_t offset);

int open_file_stat(const OpenFile& open, struct stat* st);

// null is allowed.
void close_open_file(OpenFile* open);

}  // namespace zel
