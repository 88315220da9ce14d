#pragma once
// The thin file layer: whole transfers that retry interruptions and short counts, and
// the identity checks a run makes before it touches its output.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zel {

struct InputFile {
    int fd = -1;
    std::uint64_t size = 0;
    dev_t device = 0;
    ino_t inode = 0;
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
};

// Creates or truncates the output (mode 0666 less the umask). Fails, leaving the file
// as it was, when the path names the input itself (same device and inode).
bool create_output(const char* path, const InputFile& in, OutputFile* out);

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

// Makes a regular output durable; other outputs need nothing.
bool sync_output(const OutputFile& out);

// Closes the output and, if it is a regular file, removes it.
void discard_output(OutputFile* out);

void close_file(int fd);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null if need be), so that no
// file opened later can take their place.
void ensure_standard_descriptors();

}  // namespace zel
