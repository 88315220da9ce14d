#pragma once
// Many outputs made whole before they have their names, as a batch writes them: each is
// a pending file (platform/file_io.h: written where no name leads, named only once its
// data is durable), but the syncs that make the data and then the names durable are
// made for a whole group of outputs at once, so that many small files do not wait one
// by one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_io.h"

namespace zel {

struct StagedOutput {
    PendingFile file;
    FileHandle handle = NO_FILE;  // where the data goes (file.handle)
    std::string path;             // the name it gets
    unsigned mode = 0666;
    std::uint64_t volume = 0;  // of the file written: it groups the syncs
    // The modification time it keeps, set once its data are written (sync_staged).
    bool keep_time = false;
    std::int64_t modified_ns = 0;
};

// A staged output for path, in path's folder (which must exist), that will have mode
// (the permission bits, the umask taken off).
bool stage_output(const char* path, unsigned mode, StagedOutput* out);

// A folder opened once for the many outputs staged in it: the opening, and the look
// at its file system, made once for them all.
struct OutputFolder {
    FileHandle handle = NO_FILE;
    std::uint64_t volume = 0;
};

bool open_output_folder(const char* path, OutputFolder* folder);
void close_output_folder(OutputFolder* folder);

// Whether the folder still stands (not removed since it was opened), and with it the
// names given in it: place_output leaves that look to the caller for outputs staged
// by stage_output_in.
bool output_folder_stands(const OutputFolder& folder);

// The same as stage_output, in a folder held open (until the output is closed), with
// no more calls to the system than the file needs: created with its mode, and where
// the system has unnamed files, one handle that writes it and names it.
bool stage_output_in(const OutputFolder& folder, const char* path, unsigned mode, StagedOutput* out);

// Makes the data of every output in the group durable, with the times they keep, and
// ends their writing.
bool sync_staged(StagedOutput* const* outputs, std::size_t count);

enum class PlaceStatus { placed, taken, failed };

// Gives the output its name; a name already taken is refused (taken) unless replaces
// is the identity of the file that has it, which is then replaced at once, so that the
// name holds the old file or the new one, never a part.
PlaceStatus place_output(StagedOutput* out, const FileIdentity* replaces);

// Makes the names that place_output gave the group durable (their folders' entries).
bool sync_names(StagedOutput* const* outputs, std::size_t count);

// No name leads to the output's data, and its handles are closed.
void discard_staged(StagedOutput* out);

// Closes the handles of an output that has its name (the folder of stage_output_in
// stays open).
void close_staged(StagedOutput* out);

// An append-only file (created when missing), and its durable commit.
FileHandle open_append(const char* path);
bool sync_file(FileHandle file);

// ---- What each system does its own way (platform/*/staged_output.cpp) ----

// The data of the group's files durable: one sync per file system where the system
// can sync a whole file system, else one per file.
bool sync_group_data(StagedOutput* const* outputs, std::size_t count);
bool sync_group_names(StagedOutput* const* outputs, std::size_t count);
// The output's mode, set before its name is given (POSIX) or once it is (Windows,
// where a read-only file cannot be renamed into place).
void set_mode_before_name(const StagedOutput& out);
void set_mode_after_name(const StagedOutput& out);

}  // namespace zel
