#pragma once
// The thin file layer: whole transfers that retry interruptions and short counts, and
// the identity checks a run makes before it touches its output.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zel {

// Which file a name or a descriptor leads to, so that two can be told apart.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The file at path, following links; unknown when there is none.
FileIdentity file_identity(const char* path);

// The file behind a stream the run writes beside its output (standard output) when
// it is a regular file or a pipe, which the output must not be; a device such as a
// terminal or /dev/null may be both, so it counts as unknown.
FileIdentity stream_identity(int fd);

struct InputFile {
    int fd = -1;
    std::uint64_t size = 0;
    FileIdentity identity;
};

enum class InputOpen { ok, cannot_open, not_regular };

// Read-only and without blocking, so that a FIFO cannot hang the run. A directory
// counts as not openable; any other file that is not regular is refused, since its
// size is not known in advance.
InputOpen open_input(const char* path, InputFile* in);

struct OutputFile {
    int fd = -1;
    bool regular = false;
    const char* path = nullptr;
    bool path_is_its_name = false;  // the path is a name of the file itself, not a link to it
    int folder_fd = -1;             // the folder that holds it, synced after it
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
bool read_at(int fd, void* buf, std::size_t n, std::uint64_t offset);

// Exactly n bytes at the file position.
bool write_all(int fd, const void* buf, std::size_t n);

// The same for text beside the data (the progress line, the usage line): the fault
// seam never fails these writes, so a test that fails the Nth write counts only data.
bool write_all_outside_fault_seam(int fd, const void* buf, std::size_t n);

struct WritePiece {
    const void* data;
    std::size_t size;
};

inline constexpr std::size_t MAX_WRITE_PIECES = 64;

// The pieces (at most MAX_WRITE_PIECES) one after another, in as few calls as the
// system allows.
bool write_all_pieces(int fd, const WritePiece* pieces, std::size_t count);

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

void close_file(int fd);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so that no
// file opened later can take their place.
void ensure_standard_descriptors();

}  // namespace zel
