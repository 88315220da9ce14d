#pragma once
// What the two backends' file layers share, written once: the key file's read loop, the commit of a pending output, and
// a short pause for the write gate's wait.
#include <cstddef>

#include "platform/file_io.h"

namespace zel {

// One read of the backend's (retrying interruptions itself): the bytes read, 0 at the
// end, negative on failure.
using ReadSome = long (*)(void* context, char* into, std::size_t room);

// read_small_file's loop over an open file: up to capacity bytes, and one byte of
// room beyond that to tell a file that is too long.
SmallFileRead read_small(ReadSome read_some, void* context, char* buffer, std::size_t capacity, std::size_t* length);

// The pending output committed under its path: what keep_output reports of it.
OutputKeep commit_output(OutputFile* out, const FileIdentity* replaces);

// A pause of a fraction of a millisecond to a millisecond; safe in a signal handler.
void pause_briefly();

}  // namespace zel
