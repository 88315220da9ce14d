#pragma once
// The view's own read-ahead: FUSE asks for a file in pieces of at most 256 KiB, at most
// two at a time, so a reader that transforms each piece only when asked leaves the
// cipher in the way of every request. Once reads of an open file follow one another,
// the windows after them are decoded (or encoded) on threads of their own, three windows
// of 1 MiB a file, and the requests that follow are served from them.
#include <cstddef>
#include <cstdint>

#include "zel/zel.h"

namespace zel {

struct ReadAhead;

// For a reader that stays open longer than the read-ahead, over the source file fd
// (the caller's, kept open as long): once that file's size moves, as when it is cut
// short, the windows are dropped and every read goes to the reader, which fails where
// the file no longer has the bytes. Null when it cannot be had (reads then go to the
// reader alone). block_start is where the view's blocks start (4 in an encoded view,
// after the header; 0 in a decoded one): the windows are filled in pieces of whole
// blocks, which the library transforms where they lie, without a copy.
ReadAhead* new_read_ahead(zel_reader* reader, int fd, unsigned block_start);

// Like zel_reader_pread: the byte count, or -EIO where the reader fails.
int read_ahead_pread(ReadAhead* ahead, char* out, std::size_t n, std::uint64_t offset);

// Waits for its windows under way; null is allowed.
void free_read_ahead(ReadAhead* ahead);

// Ends the read-ahead threads (after the last file is closed).
void stop_read_ahead();

}  // namespace zel
