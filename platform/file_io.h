#pragma once
// The thin file layer: whole transfers that retry interruptions and short counts, and
// the identity checks a run makes before it touches its output. One interface, with a
// backend per system family (platform/posix/, platform/windows/) chosen by the build.
#include <cstddef>
#include <cstdint>

namespace zel {

// An open file of the platform (a descriptor or a handle), opaque above this layer.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Which file a name or an open file leads to, so that two can be told apart: device
// and inode, or volume serial number and file index.
struct FileIdentity {
    bool known = false;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// The file at path, following links; unknown when there is none.
FileIdentity file_identity(const char* path);

// The file behind a stream the run writes beside its output (standard output) when
// it is a regular file or a pipe, which the output must not be; a device such as a
// terminal or /dev/null may be both, so it counts as unknown.
FileIdentity stream_identity(FileHandle file);

struct InputFile {
    FileHandle handle = NO_FILE;
    std::uint64_t size = 0;
    FileIdentity identity;
};

enum class InputOpen { ok, cannot_open, not_regular };

// Read-only and without blocking, so that a FIFO cannot hang the run. A directory
// counts as not openable; any other file that is not regular is refused, since its
// size is not known in advance.
InputOpen open_input(const char* path, InputFile* in);

struct OutputFile {
    FileHandle handle = NO_FILE;
    bool regular = false;
    const char* path = nullptr;
    bool path_is_its_name = false;  // the path is a name of the file itself, not a link to it
    FileHandle folder = NO_FILE;    // the folder that holds it, synced after it (POSIX)
};

enum class OutputCreate { ok, failed, no_reader };

// Creates or truncates the output (mode 0666 less the umask). Fails, leaving the file
// as it was, when the path names one of the forbidden files (the input, the key file,
// standard output's file), or when another run holds the output's lock: a regular
// output is locked for as long as it is open. A FIFO with no reader is no_reader
// unless wait_for_reader, which waits in the open for one to come.
OutputCreate create_output(const char* path, const FileIdentity* forbidden, std::size_t forbidden_count,
                           bool wait_for_reader, OutputFile* out);

// Exactly n bytes at offset; a short count (end of file) is a failure.
bool read_at(FileHandle file, void* buf, std::size_t n, std::uint64_t offset);

// Exactly n bytes at the file position.
bool write_all(FileHandle file, const void* buf, std::size_t n);

// Where the usage line and the progress line go.
FileHandle standard_output();

// Text beside the data (the progress line, the usage line), written whole. Standard
// output is in text mode: where the platform's line end is CR LF, each "\n" goes out
// as CR LF; every other byte, the backspaces too, unchanged. The fault seam never
// fails these writes, so a test that fails the Nth write counts only data.
bool write_text(FileHandle to, const char* text, std::size_t n);

struct WritePiece {
    const void* data;
    std::size_t size;
};

inline constexpr std::size_t MAX_WRITE_PIECES = 64;

// The pieces (at most MAX_WRITE_PIECES) one after another, in as few calls as the
// system allows.
bool write_all_pieces(FileHandle file, const WritePiece* pieces, std::size_t count);

// Makes a regular output durable: its data, then its folder's entry for it.
bool sync_output(const OutputFile& out);

// Closes the output's descriptor and says whether the close succeeded. A regular
// output stays within reach of destroy_output_content through a second descriptor
// until release_output.
bool close_output(OutputFile* out);

// After a failed or interrupted run: no name leads to the output's data any more. The
// content is destroyed through the descriptor, then the path is removed if it is the
// file's own name (a symbolic link stays, and so do other names of the file, left
// empty); a removal that fails still leaves no data behind. Safe in a signal handler.
void destroy_output_content(const OutputFile& out);

// Stops every further write of output data (write_all, write_all_pieces) in every
// thread, and waits for those under way in other threads, so that destroying the
// output's content is the last thing that happens to it. For the cleanup of an
// interrupted process only: nothing reopens the gate. Safe in a signal handler.
void stop_output_writes();

// Closes whatever descriptors the output still holds.
void release_output(OutputFile* out);

void close_file(FileHandle file);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so that no
// file opened later can take their place; nothing to do on Windows.
void ensure_standard_descriptors();

// Up to capacity bytes of a small file (the key file). A file longer than capacity
// is reported as such, not cut.
enum class SmallFileRead { ok, cannot_open, too_long, failed };
SmallFileRead read_small_file(const char* path, char* buffer, std::size_t capacity, std::size_t* length);

}  // namespace zel
