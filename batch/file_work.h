#pragma once
// What a batch does to one file, from an open input to an open output, one thread and
// one buffer: the body streamed through the cipher chunk by chunk. Rekeying decodes
// and encodes each chunk in the same buffer, so the plain bytes exist only there;
// verifying encodes the plain side and compares it with the encoded file, writing
// nothing.
#include <atomic>
#include <cstdint>

#include "cipher/block_cipher.h"
#include "platform/file_io.h"

namespace zel {

// The buffer a worker streams through: whole blocks, as many as the largest chunk.
inline constexpr std::size_t WORK_BUFFER_BYTES = 256 << 10;

// Looked at after each piece a stream takes through the buffer: the source bytes it
// covered are added to *bytes (a progress line reads them from another thread) and to
// *covered (the caller's own count), and a *stop that is set ends the stream (stopped)
// between two pieces. Any may be null.
struct StreamWatch {
    std::atomic<std::uint64_t>* bytes = nullptr;
    std::uint64_t* covered = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

struct WorkBuffers {
    std::uint8_t* data;     // WORK_BUFFER_BYTES
    std::uint8_t* compare;  // WORK_BUFFER_BYTES, for verifying
    StreamWatch watch{};
};

enum class WorkStatus { ok, read_failed, write_failed, differs, stopped };

// plain_size bytes of in (a regular file) encoded into out: the header, then the body.
WorkStatus encode_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                         const WorkBuffers& buffers);

// A well-formed encoding of plain_size bytes (header checked) decoded into out.
WorkStatus decode_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                         const WorkBuffers& buffers);

// The encoding under key re-encoded under new_key: the same header, and each block
// decoded and encoded again in the buffer.
WorkStatus rekey_stream(FileHandle in, std::uint64_t plain_size, FileHandle out, const KeySetting& key,
                        const KeySetting& new_key, const WorkBuffers& buffers);

// Whether encoded (a file of encoded_size bytes) is the encoding of plain under key.
WorkStatus verify_stream(FileHandle plain, std::uint64_t plain_size, FileHandle encoded, std::uint64_t encoded_size,
                         const KeySetting& key, const WorkBuffers& buffers);

// Whether a key fits an encoding, from its last block alone: decoded, its padding must
// be zero. With one byte of padding only seven of its bits are enciphered (the top bit
// of byte 7 is exchanged, not enciphered), so about one wrong key in 128 passes too:
// that case is probable, not sure.
enum class KeyFit { fits, probable, wrong, malformed, read_failed };

KeyFit key_fit(FileHandle in, std::uint64_t encoded_size, const KeySetting& key);

// What a file that fails the check is reported as.
inline constexpr char WRONG_KEY_REASON[] = "wrong key or damaged file";

// The same from the bytes themselves: the 4-byte header and the last 8-byte block.
KeyFit key_fit_of(const std::uint8_t* header, const std::uint8_t* last_block, std::uint64_t encoded_size,
                  const KeySetting& key);

}  // namespace zel
