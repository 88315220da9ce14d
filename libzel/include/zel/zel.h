/* libzel: read and write the zel encoded format in-process.
 *
 * An encoded file is a 4-byte little-endian plain_size followed by the body: the
 * plain bytes padded with 1 to 8 zero bytes to whole 8-byte blocks, each block
 * encoded with its own value of the key register. The format carries no integrity
 * check and is no protection for anything: it exists to exchange files with
 * systems that use it.
 *
 * Every int result is one of the ZEL_ statuses below, the same numbers the zel
 * program exits with. No call prints or installs or changes a signal handler, and
 * none keeps state that changes a later call's results: all may run in several
 * threads at once. Buffer, block-range, reader and file calls spread their work over
 * the processors this process may use where that is faster than one thread (a
 * buffer under 128 KiB stays on the calling thread), and give the same bytes
 * whatever their number. The helper threads are the library's own: started on first
 * need and kept for later calls, ended at exit or when the library is unloaded;
 * the child of a fork starts its own. The processor count is read again at most
 * once a second.
 */
#ifndef ZEL_ZEL_H
#define ZEL_ZEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZEL_BUILDING_LIBRARY) && defined(_WIN32)
#define ZEL_API __declspec(dllexport)
#elif defined(ZEL_BUILDING_LIBRARY) && defined(__GNUC__)
#define ZEL_API __attribute__((visibility("default")))
#else
#define ZEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ZEL_OK = 0,              /* done */
    ZEL_CANNOT_OPEN = 1,     /* the input cannot be opened, or the output cannot be created */
    ZEL_REFUSED = 2,         /* not a well-formed encoding, too large for the format, not a
                                regular file, a null pointer where data is needed, or an
                                output that overlaps the input */
    ZEL_PASS_FAILED = 3,     /* reading, writing, flushing or allocating failed mid-pass;
                                the incomplete output was removed */
    ZEL_KEY_SETTING = 4,     /* the program's key setting is missing or malformed (the
                                library takes the key as bytes and never returns this) */
    ZEL_BUFFER_TOO_SMALL = 5 /* the output buffer cannot hold the result; *out_size says
                                how many bytes it needs */
};

enum { ZEL_KEY_BYTES = 8, ZEL_HEADER_BYTES = 4 };

/* The largest plain size the 32-bit header can describe with its padding. */
#define ZEL_MAX_PLAIN_SIZE 4294967287u

/* 4 + the body for plain_size bytes; 0 when plain_size is too large for the format. */
ZEL_API uint64_t zel_encoded_size(uint64_t plain_size);

/* Reads the plain size from the first 4 bytes of an encoding of encoded_size bytes.
 * ZEL_OK when the shape is well formed (at least 12 bytes, a body of whole blocks,
 * 1 to 8 bytes of padding), ZEL_REFUSED otherwise; *plain_size is set on ZEL_OK. */
ZEL_API int zel_decoded_size(const void *header4, uint64_t encoded_size, uint64_t *plain_size);

/* Encodes plain_size bytes with the key k0..k7 into out. *out_size is set to the
 * encoding's length on ZEL_OK and on ZEL_BUFFER_TOO_SMALL. plain may be null when
 * plain_size is 0. ZEL_REFUSED when the plain size is too large for the format, a
 * needed pointer is null, or the input overlaps the *out_size bytes the call would
 * write (in place included); nothing is written then. */
ZEL_API int zel_encode_buffer(const uint8_t key[8], const void *plain, size_t plain_size, void *out,
                              size_t out_capacity, size_t *out_size);

/* Decodes a whole encoding into out. *out_size is set to the plain size on ZEL_OK and
 * on ZEL_BUFFER_TOO_SMALL; out may be null when that is 0. ZEL_REFUSED when the
 * encoding is not well formed, a needed pointer is null, or the input overlaps the
 * *out_size bytes the call would write; a wrong key decodes to wrong bytes without
 * complaint. */
ZEL_API int zel_decode_buffer(const uint8_t key[8], const void *encoded, size_t encoded_size,
                              void *out, size_t out_capacity, size_t *out_size);

/* Called by the file calls on the calling thread, whichever thread wrote the data:
 * 0 before the first block, then each time the figure changes (floor(800 i / D) for
 * block i, D the plain size when encoding and the body length when decoding, as the
 * program shows it), and 100 once the output is on disk. The callback must return:
 * leaving it by longjmp, a C++ exception or the like leaves the call's open files, its
 * lock and its work on the helper threads behind, and later calls may hang or crash.
 * It may call the library itself, file calls included. */
typedef void (*zel_progress_fn)(void *context, unsigned percent);

/* Encode or decode the file in_path into out_path (created, or truncated, with mode
 * 0666 less the umask) as the zel program does: every check on the input runs before
 * the output is touched, naming the input as output by any path is ZEL_CANNOT_OPEN, a
 * regular output is flushed to disk before ZEL_OK and removed on ZEL_PASS_FAILED.
 * progress may be null. Signals are left to the caller: an interrupted process may
 * leave an incomplete output behind. */
ZEL_API int zel_encode_file(const char *in_path, const char *out_path, const uint8_t key[8],
                            zel_progress_fn progress, void *context);
ZEL_API int zel_decode_file(const char *in_path, const char *out_path, const uint8_t key[8],
                            zel_progress_fn progress, void *context);

/* Streams: an encoding or a decoding fed in pieces, in order, for data that does not
 * sit in memory whole. An encoder must be told the plain size at the start, since the
 * header leads the encoding. Each update writes what is ready: at most in_size + 12
 * bytes (encoder) or in_size + 7 (decoder). in may be null when in_size is 0, and out
 * when nothing is to be written. On ZEL_BUFFER_TOO_SMALL, *out_size says how much room
 * the call needs and nothing was consumed, so the same call may be made again with
 * more room. On ZEL_REFUSED nothing was consumed either: for more bytes than the
 * encoding can hold (at the finish, fewer), for a header the buffer calls refuse (a
 * plain size above ZEL_MAX_PLAIN_SIZE), as soon as its fourth byte comes, and for an
 * input that overlaps the *out_size bytes the call would write; after the first two,
 * what came out so far should be dropped. One stream serves one thread at a time;
 * separate streams run in parallel. The encoder's finish writes the last block (and
 * the header if no update came first): at most 12 bytes. The decoder's finish writes
 * nothing and checks that the encoding was complete. */
typedef struct zel_stream zel_stream;

ZEL_API int zel_encoder_new(const uint8_t key[8], uint64_t plain_size, zel_stream **stream);
ZEL_API int zel_decoder_new(const uint8_t key[8], zel_stream **stream);
ZEL_API int zel_stream_update(zel_stream *stream, const void *in, size_t in_size, void *out,
                              size_t out_capacity, size_t *out_size);
ZEL_API int zel_stream_finish(zel_stream *stream, void *out, size_t out_capacity, size_t *out_size);
/* Wipes and frees the stream; null is allowed. */
ZEL_API void zel_stream_free(zel_stream *stream);

/* Random access. Block i of a body (bytes 4 + 8i to 11 + 8i of an encoding) is
 * encoded with the i-th value of the key register, and any value is reached in a few
 * dozen table lookups, so any range of an encoding can be made or undone alone, with
 * no index and without the blocks before it.
 *
 * zel_encode_blocks and zel_decode_blocks transform n_blocks 8-byte blocks (8 *
 * n_blocks bytes) of a body, the first being block first_block, from in into out. in
 * and out may be the same buffer (in place) but must not otherwise overlap.
 * ZEL_REFUSED for a null key, a null buffer with n_blocks > 0, an overlap, or blocks
 * past the longest body (first_block + n_blocks > 536870911). The last block of a
 * plain file's body carries its padding (zero bytes) like any other. */
ZEL_API int zel_encode_blocks(const uint8_t key[8], uint64_t first_block, const void *in,
                              size_t n_blocks, void *out);
ZEL_API int zel_decode_blocks(const uint8_t key[8], uint64_t first_block, const void *in,
                              size_t n_blocks, void *out);

/* Readers: a file seen through the format, read at any offset.
 *
 * zel_reader_open gives the decoded view of an encoded file: its plain bytes,
 * zel_reader_size of them. The shape is checked at the open, as zel_decoded_size
 * checks it: ZEL_REFUSED for a malformed encoding or a file that is not regular,
 * ZEL_CANNOT_OPEN when it cannot be opened. zel_encoding_reader_open gives the encoded
 * view of a plain file: header, blocks and padding made as they are read, so that the
 * file can be shown as its encoding without writing it (ZEL_REFUSED when it is too
 * large for the format).
 *
 * The _fd forms take an open descriptor (readable, of a regular file) instead of a
 * path: the reader works on a duplicate of it, so the caller keeps its descriptor,
 * may close it at any time, and the reader's close never touches it. Reads are
 * positioned, so the descriptor's file offset is left alone.
 *
 * The view's size is fixed at the open; a reader sees the file's bytes as they are
 * when it reads, so a file changed meanwhile gives changed bytes, and a file cut
 * short makes reads past its new end fail. A reader keeps no state between reads:
 * any number of threads may read one reader at once.
 *
 * zel_reader_pread works like pread: up to n bytes from offset into out, *got set to
 * how many; *got < n only where the view ends (0 at or past the end). Any length at
 * any offset; only the blocks the range touches are read and transformed.
 * ZEL_PASS_FAILED when reading the file fails (*got is then 0), ZEL_REFUSED for a
 * null reader or got, or a null out with n > 0. zel_reader_close closes the reader's
 * file and wipes it; null is allowed. */
typedef struct zel_reader zel_reader;

ZEL_API int zel_reader_open(const char *path, const uint8_t key[8], zel_reader **reader);
ZEL_API int zel_encoding_reader_open(const char *path, const uint8_t key[8], zel_reader **reader);
ZEL_API int zel_reader_open_fd(int fd, const uint8_t key[8], zel_reader **reader);
ZEL_API int zel_encoding_reader_open_fd(int fd, const uint8_t key[8], zel_reader **reader);
/* The view's size in bytes; 0 for null. */
ZEL_API uint64_t zel_reader_size(const zel_reader *reader);
ZEL_API int zel_reader_pread(zel_reader *reader, void *out, size_t n, uint64_t offset, size_t *got);
ZEL_API void zel_reader_close(zel_reader *reader);

/* The library's version, e.g. "1.0.0". */
ZEL_API const char *zel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_ZEL_H */
