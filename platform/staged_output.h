#pragma once
// An output that no name reaches until it is whole and durable: it is written where no
// name leads (an unnamed file where the system has them, else a hidden name beside
// its place), its data made durable, and only then given its name, in one step that
// either refuses a name already taken or replaces what holds it. Syncs are made for a
// whole group of outputs at once, so that many small files do not wait one by one.
#include <cstddef>
#include <string>

#include "platform/file_io.h"

namespace zel {

struct StagedOutput {
    FileHandle handle = NO_FILE;
    std::string path;         // the name it gets
    std::string hidden_path;  // where it is written; empty when it has no name at all
    FileIdentity identity;
};

// A staged output for path, in path's folder (which must exist), with mode (the
// permission bits, the umask taken off).
bool stage_output(const char* path, unsigned mode, StagedOutput* out);

// Makes the data of every output in the group durable.
bool sync_staged(StagedOutput* const* outputs, std::size_t count);

enum class PlaceStatus { placed, taken, failed };

// Gives the output its name; a name already taken is refused (taken) unless replace,
// which replaces it at once, so that the name holds the old file or the new one, never
// a part. The handle stays open.
PlaceStatus place_output(StagedOutput* out, bool replace);

// Makes the names that place_output gave the group durable (their folders' entries).
bool sync_names(StagedOutput* const* outputs, std::size_t count);

// Closes the handle and removes a hidden name still there: nothing of it is left.
void discard_staged(StagedOutput* out);

// Closes the handle of an output that has its name.
void close_staged(StagedOutput* out);

// An append-only file (created when missing), and its durable commit.
FileHandle open_append(const char* path);
bool sync_file(FileHandle file);

}  // namespace zel
