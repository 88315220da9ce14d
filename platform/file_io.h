#pragma once
// The thin file layer: whole transfers that retry interruptions and short counts, and
// the identity checks a run makes before it touches its output. One interface, with a
// backend per system family (platform/posix/, platform/windows/) chosen by the build.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Both identities known and the same file: the one test of sameness.
bool same_file(const FileIdentity& a, const FileIdentity& b);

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
    std::uint64_t modified = 0;  // the modification time when opened, in the system's units
    unsigned mode = 0;           // the permission bits when opened (0644 and the like)
};

enum class InputOpen { ok, cannot_open, not_regular };

// Read-only and without blocking, so that a FIFO cannot hang the run. A directory
// counts as not openable; any other file that is not regular is refused, since its
// size is not known in advance, and so is a regular file that reports size 0 but has
// data (the files of /proc and /sys), for the same reason.
InputOpen open_input(const char* path, InputFile* in);

// Whether the last call of this thread that failed did so for want of open files (the
// process's limit, RLIMIT_NOFILE, or the system's), not for a fault of the file: the
// same call may succeed once other files are closed. Asked right after the failure.
bool short_of_handles();

// The system's error number of the calling thread's last failed call of this layer,
// in errno's values (a Windows error as its errno equivalent; 0 when it has none), for
// callers that report a failure by its cause. Read it right after the failed call.
int last_error_number();

// The calling thread's last failure as the system keeps it (errno; Windows' last
// error), so that a pass whose read or write failed on another thread leaves the
// failure's cause on the thread that reports it, as a failure there would.
using SystemError = unsigned long;
SystemError saved_system_error();
void restore_system_error(SystemError error);

// After the pass: the input is still what was read. False when its size or its
// modification time moved, or it now holds data past the size it had, as when it
// was written during the pass.
bool input_unchanged(const InputFile& in);

// ---- Files that get their name only when whole and durable ----
// A pending file is written where no name leads to it, and named only once its data
// is complete and on disk: a crash, a power cut or a kill -9 at any moment leaves
// either no file under the final name or the whole file, and whatever had the name
// before stays untouched until then. Where the system has unnamed files (Linux's
// O_TMPFILE) it is one, which a kill leaves nothing of (a replacing commit gives it
// a hidden name for the instant before its rename). Elsewhere it has a hidden name in
// the same folder (".NAME.zel-XXXXXX"), which a kill -9 can leave behind, never under
// NAME; on Windows that file is marked for deletion until the commit, so that a
// terminated process leaves none. The steps, in this order:
//   create_pending_file(path)        in the folder of path, mode 0666 less the umask;
//                                    the folder is opened here, so that no later step
//                                    can fail for want of a descriptor
//   ... write through handle ...
//   sync_pending_file                the data durable
//   seal_pending_file                no more writes; the close checked where it can fail
//   commit_pending_file(path, ...)   named, the folder synced, the name checked
//     or abandon_pending_file        no name leads to the data, durably (also after a
//                                    commit that failed, even one that had named it)
//   close_pending_file               whatever is still open, after either
// A file committed with replaces == nullptr takes only a free name (name_taken
// otherwise, as when another writer got there first); with the identity of the file
// that has the name, it replaces that file by rename as long as the name still leads
// to it (a name gone meanwhile is taken as free). The caller holds that file open
// meanwhile, so that its identity cannot pass to a file made since (on Windows it
// lets go just before the commit: a rename cannot replace a file held open), and
// keeps the path given to the commit valid until close_pending_file. Owner, mode and
// locks are the caller's to set through handle before it writes.
inline constexpr std::size_t HIDDEN_NAME_BYTES = 256;

// Whether name is one a pending file for an output named base has in its folder
// where the system has no unnamed files, or for the instant before a replacing
// rename: ".BASE.zel-" and six letters or digits (lower case), BASE cut to its first
// 200 bytes. A run stopped at the wrong moment leaves such a name behind.
inline constexpr std::size_t HIDDEN_BASE_BYTES = 200;
bool is_pending_hidden_name(std::string_view name, std::string_view base);

struct PendingFile {
    FileHandle handle = NO_FILE;               // writes go here
    FileHandle spare = NO_FILE;                // the same file, for the steps after the writing handle closes
    FileHandle folder = NO_FILE;               // the folder of the final name (POSIX)
    bool borrowed_folder = false;              // folder is the caller's, not closed here
    bool unnamed = false;                      // no name at all until the commit
    bool named = false;                        // the commit gave it the final name
    const char* name = nullptr;                // the final name in the folder, once named
    char hidden_name[HIDDEN_NAME_BYTES] = {};  // a temporary name in the folder, or ""
};

enum class PendingCreate { ok, cannot_create, no_resources };
enum class PendingCommit { ok, name_taken, failed };

PendingCreate create_pending_file(const char* path, PendingFile* file);
// The same in a folder the caller holds open until close_pending_file (the many files
// of one folder share it), with its permission bits from the start (less the umask).
// An unnamed file then has its writing handle alone: seal_pending_file leaves it open
// until the commit has named the file through it, and closes it (checked) when called
// again after that; a close that fails leaves the file to be abandoned, which takes
// the name away again. The commit leaves the check that the name still stands to the
// caller, once for the folder (a folder removed takes every name in it along).
PendingCreate create_pending_file_in(FileHandle folder, const char* path, unsigned mode, PendingFile* file);
bool sync_pending_file(const PendingFile& file);
bool seal_pending_file(PendingFile* file);
// With durable_name false the commit leaves the folder's sync to the caller, who makes
// the names of many files durable at once; the name is still checked.
PendingCommit commit_pending_file(PendingFile* file, const char* path, const FileIdentity* replaces,
                                  bool durable_name = true);
// Safe in a signal handler; a step that fails does not stop the next (a file system
// that refuses every change may keep the data under a hidden name). A named file whose
// handles are closed loses its name by the name alone.
void abandon_pending_file(const PendingFile& file);

// Removes the hidden name at path that a run left behind (one killed, where the
// system has no unnamed files), unless the file is still a running one's pending
// file: its writer holds it (locked, or on Windows open without sharing) until it is
// named or dropped. False when it stays.
bool remove_stale_pending_file(const char* path);
void close_pending_file(PendingFile* file);

// ---- The run's output ----
// How the output is written. A new output, and an existing one that can be recreated
// as it is (a regular file with one name, that the run can give the same owner, mode
// and no extended attributes; on Windows the same owner, group and access list), is a
// pending file; any other regular output (reached by
// a symbolic link, with other hard links, owned by another user, in a folder the run
// cannot create files in) is written in place, as are devices and pipes.
enum class OutputWay { stream, in_place, new_file, replacement };

struct OutputFile {
    FileHandle handle = NO_FILE;  // where the data goes
    bool regular = false;         // a regular file, whichever way
    OutputWay way = OutputWay::stream;
    const char* path = nullptr;
    PendingFile file;               // in place: spare and folder only (folder of the file the path leads to)
    bool path_is_its_name = false;  // in place: the path is a name of the file itself, not a link
    FileHandle earlier = NO_FILE;   // replacement: the file it replaces, held open and locked
    FileIdentity earlier_identity;
};

enum class OutputCreate { ok, failed, no_reader, no_resources };

// Creates the output, or opens it to write it in place (truncated) or to replace it.
// Fails, leaving the file as it was, when the path names one of the forbidden files
// (the input, the key file, standard output's file), or when another run holds the
// output's lock: a regular output is locked (the file the run writes, and the file it
// replaces) for as long as it is open. A FIFO with no reader is no_reader unless
// wait_for_reader, which waits in the open for one to come. no_resources: the
// descriptors the last steps need cannot be had.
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

// The output's data durable (the pass's last step).
bool sync_output(const OutputFile& out);

// The end of a run, in this order: seal_output; then keep_output, or discard_output
// (after a failure anywhere); then close_output_handles.
//
// Closes the writing handle and says whether the close succeeded (some file systems
// report a failure of the last writes only there); the output stays within reach
// through a second handle.
bool seal_output(OutputFile* out);

// After a pass that succeeded and a seal: gives a pending output its name, syncs the
// folder, and checks that the output still has a name (not unlinked, nor its folder
// removed, during the run). name_taken: a new output's name was taken meanwhile (by
// another run, say), or the file it replaces was. Unless kept, the output must then be
// discarded.
enum class OutputKeep { kept, name_taken, failed };
OutputKeep keep_output(OutputFile* out);

// After a failed or interrupted run: no name leads to the output's data any more,
// durably (the change synced, then the folder). A pending output is dropped, and what
// it would have replaced stays as it was; one written in place is emptied through its
// descriptor, then the path removed if it is the file's own name (a symbolic link
// stays, and so do other names of the file, left empty). Every step is tried even
// when one before it failed. Safe in a signal handler.
void discard_output(const OutputFile& out);

// Stops every further write of output data (write_all, write_all_pieces) in every
// thread, and waits for those under way in other threads, so that discarding the
// output is the last thing that happens to it. For the cleanup of an interrupted
// process only: nothing reopens the gate. Safe in a signal handler.
void stop_output_writes();

// Closes whatever handles the output still holds; last.
void close_output_handles(OutputFile* out);

// Closes a handle whose close has nothing to report (an input, a folder).
void close_quietly(FileHandle file);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so that no
// file opened later can take their place; nothing to do on Windows.
void ensure_standard_descriptors();

// Up to capacity bytes of a small file (the key file). A file longer than capacity
// is reported as such, not cut.
enum class SmallFileRead { ok, cannot_open, too_long, failed };
SmallFileRead read_small_file(const char* path, char* buffer, std::size_t capacity, std::size_t* length);

}  // namespace zel
