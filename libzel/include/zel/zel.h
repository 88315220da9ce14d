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
 * need and kept for later calls, ended at exit or when the library is unloaded (on
 * Windows, zel.dll stays loaded to the process's end once it has started them); the
 * child of a fork starts its own. The processor count is read again at most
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
    ZEL_KEY_SETTING = 4,     /* the program's key setting is missing or malformed; from
                                the library (which takes the key as bytes): ZEL_KERNEL
                                names a cipher kernel this build or CPU lacks; every
                                call that takes a key says so before anything else */
    ZEL_BUFFER_TOO_SMALL = 5 /* the output buffer cannot hold the result; *out_size says
                                how many bytes it needs */
};

enum { ZEL_KEY_BYTES = 8, ZEL_HEADER_BYTES = 4 };

/* Why a call failed. The status keeps the program's coarse number; the calling
 * thread's last failure also has its cause, for a failure of the system the error
 * number (errno's values, whichever thread made the failing call; 0 where none is
 * known), and which file it concerns. Every call that returns a status other than
 * ZEL_OK sets it, and no other call changes it, so it is read right after the failure,
 * in the same thread, as errno is. The numbers are stable; new causes may come. */
enum {
    ZEL_CAUSE_NONE = 0,         /* no failure in this thread yet, or none known */
    ZEL_CAUSE_SYSTEM = 1,       /* a call of the system failed: see error_number */
    ZEL_CAUSE_MALFORMED = 2,    /* not a well-formed encoding (its length and header
                                   disagree, or it ended early) */
    ZEL_CAUSE_TOO_LARGE = 3,    /* more plain bytes than the header can hold */
    ZEL_CAUSE_NOT_REGULAR = 4,  /* the input is not a regular file: no size first */
    ZEL_CAUSE_OVERLAP = 5,      /* the output buffer overlaps the input */
    ZEL_CAUSE_ARGUMENT = 6,     /* a null pointer where one is needed, an unknown
                                   mode or flag, a call out of turn */
    ZEL_CAUSE_SAME_FILE = 7,    /* the output is the input, or a file the run must
                                   not write */
    ZEL_CAUSE_KERNEL = 8,       /* ZEL_KERNEL names a kernel this build or CPU lacks */
    ZEL_CAUSE_SMALL_BUFFER = 9, /* the output buffer cannot hold the result */
    ZEL_CAUSE_CHANGED = 10,     /* the input changed while it was read (written,
                                   or cut short) */
    ZEL_CAUSE_NAME_TAKEN = 11,  /* another writer took the output's name meanwhile */
    ZEL_CAUSE_COUNT = 12        /* a stream got more bytes than declared, or fewer */
};

/* The file a failure concerns. */
enum { ZEL_ON_NEITHER = 0, ZEL_ON_INPUT = 1, ZEL_ON_OUTPUT = 2 };

typedef struct zel_failure { /* NOLINT(readability-identifier-naming): C names */
    int status;              /* the ZEL_ status the call returned */
    int cause;               /* ZEL_CAUSE_ */
    int file;                /* ZEL_ON_ */
    int error_number;        /* for ZEL_CAUSE_SYSTEM: errno's value, or 0 */
} zel_failure;

/* The calling thread's last failure; all zero before its first. */
ZEL_API void zel_last_failure(zel_failure *failure);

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

/* Outputs the caller writes itself, made by the rules of the file calls' outputs: a
 * new file, or a regular file with one name that can be made again with its owner and
 * mode, is written where no name reaches it and named (replacing the old one) only by
 * zel_output_keep, after a flush to disk; a file reached through a symbolic link or
 * with other names is written in place (emptied first), and a FIFO or a device is
 * written as a stream, never replaced. A FIFO's open waits for its reader.
 *
 * zel_output_open: ZEL_CANNOT_OPEN when the output cannot be made or opened (a folder:
 * EISDIR), with the cause; nothing is changed then. zel_output_handle is the file to
 * write (a descriptor, or on Windows a HANDLE), owned by the output; a regular output
 * (zel_output_is_regular) may also seek. zel_output_keep makes the data durable and
 * gives it its name; zel_output_discard leaves no name to the data (an output written
 * in place is emptied, what a pending one would have replaced stays as it was). Either
 * frees the output, which is then gone even when the keep failed (ZEL_PASS_FAILED,
 * or ZEL_CANNOT_OPEN when another writer took the name meanwhile). */
typedef struct zel_output zel_output;

ZEL_API int zel_output_open(const char *path, zel_output **output);
ZEL_API intptr_t zel_output_handle(const zel_output *output);
ZEL_API int zel_output_is_regular(const zel_output *output);
ZEL_API int zel_output_keep(zel_output *output);
ZEL_API void zel_output_discard(zel_output *output);

/* Batches: many files in one call, the engine of the zelkit program. The caller
 * hands over an explicit list of (source, destination) jobs; threads take them one
 * file at a time (a file of 16 MiB or more spreads over the threads the batch does not
 * need). No destination name ever holds partial data: an output is written where no
 * name reaches it, made durable, and only then given its name, refusing a name that
 * is taken unless ZEL_BATCH_FORCE (or the journal shows the output to be the batch's
 * own), replacing it in one step if so. Syncs and journal commits are made for groups
 * of outputs, not one file at a time. A job that fails is reported and the batch goes
 * on (unless ZEL_BATCH_FAIL_FAST). Missing folders on the way to a destination are
 * made; an output's mode is its source's permission bits less the umask, its
 * modification time its source's. A source written while it is read fails
 * (ZEL_PASS_FAILED, "changed while it was read") and has no output.
 *
 * The journal, when set, is an append-only text file with one line per job settled,
 * written only once the output is durable and has its name (see man 3 zel):
 *     done|failed TAB source TAB size TAB mtime-ns TAB output TAB size TAB reason
 * and a "claim TAB output" line before each group's names are given. With
 * ZEL_BATCH_RESUME, a job whose done line still holds (the source's size and
 * modification time unchanged, the output there with its size) is skipped; torn
 * last lines are ignored.
 *
 * Modes: ZEL_BATCH_ENCODE, ZEL_BATCH_DECODE, ZEL_BATCH_REKEY (decode with the key,
 * encode with the one set by zel_batch_set_new_key, in one pass per file: no plain byte
 * is written; refused with ZEL_WRONG_KEY when the last block's padding shows the key
 * does not fit), ZEL_BATCH_VERIFY (the destination is an encoded file compared with
 * the encoding of the source; nothing is written, no journal is kept). */
typedef struct zel_batch zel_batch;

enum { ZEL_BATCH_ENCODE = 0, ZEL_BATCH_DECODE = 1, ZEL_BATCH_REKEY = 2, ZEL_BATCH_VERIFY = 3 };
/* ZEL_BATCH_ANY_KEY: decode even a file whose last block's padding shows the key does
 * not fit (a damaged file whose good part is wanted); without it such a file fails
 * with ZEL_WRONG_KEY, "wrong key or damaged file", and nothing is written. */
/* ZEL_BATCH_DROP_JOURNAL: remove the journal when the batch ends with nothing left to
 * resume (every job done, skipped or not a file; none failed, none not started). */
enum {
    ZEL_BATCH_RESUME = 1,
    ZEL_BATCH_FORCE = 2,
    ZEL_BATCH_FAIL_FAST = 4,
    ZEL_BATCH_ANY_KEY = 8,
    ZEL_BATCH_DROP_JOURNAL = 16
};

/* Results of single jobs, beside ZEL_OK, ZEL_CANNOT_OPEN, ZEL_REFUSED and
 * ZEL_PASS_FAILED. ZEL_SKIPPED and ZEL_NOT_A_FILE are not failures. */
enum {
    ZEL_SKIPPED = 16,   /* resume: the journal shows it done, and it still is */
    ZEL_EXISTS = 17,    /* the output exists and is not the batch's own; or two jobs share it */
    ZEL_DIFFERS = 18,   /* verify: the destination is not the encoding of the source */
    ZEL_WRONG_KEY = 19, /* decode, rekey: the key does not fit the encoding, or it is damaged */
    ZEL_NOT_A_FILE = 20 /* the source is a device, a FIFO or a socket: skipped */
};

/* What zel_batch_run refuses with ZEL_BATCH_RESUME before it writes anything: the
 * journal's first line names the batch that wrote it (its mode, a check value of its
 * key and new key, its options), and a resume by other means would mix two batches'
 * outputs in one tree. */
enum {
    ZEL_OTHER_KEY = 21,      /* the journal's batch had another key, or another new key */
    ZEL_OTHER_OPTIONS = 22,  /* the journal's batch had another mode, or other options */
    ZEL_EARLIER_JOURNAL = 23 /* the journal is of an earlier version, which named no key:
                                finish it with that version, or remove it and start again */
};

typedef struct zel_batch_result { /* NOLINT(readability-identifier-naming): C names */
    size_t index;                 /* the job's place in the order of zel_batch_add, from 0 */
    const char *source;
    const char *destination;
    int status;         /* ZEL_OK or one of the results above */
    const char *reason; /* a few words, "" when done */
    uint64_t source_size;
    int64_t source_mtime_ns; /* the source's modification time, ns since 1970 */
    uint64_t output_size;
    const char *journal_line; /* the line journalled for the job, no newline; "" for none */
} zel_batch_result;

/* Called on the thread that runs zel_batch_run, one result at a time, each once its
 * output is durable, named and journalled. The strings last until the call returns. */
typedef void (*zel_batch_result_fn)(void *context, const zel_batch_result *result);

typedef struct zel_batch_summary { /* NOLINT(readability-identifier-naming): C names */
    uint64_t done, skipped, failed, not_files, not_started;
    uint64_t bytes_in, bytes_out; /* of the jobs done */
} zel_batch_summary;

/* A new batch of the mode, with the key (for rekey: the key the sources have).
 * ZEL_REFUSED for an unknown mode or a null pointer. */
ZEL_API int zel_batch_new(int mode, const uint8_t key[8], zel_batch **batch);
ZEL_API int zel_batch_set_new_key(zel_batch *batch, const uint8_t key[8]);
/* 0 (the default): as many as the process may use (more jobs than that: workers
 * fitted to the files as they come, from a third of them, at least four, for small
 * files up to all of them for large ones). */
ZEL_API int zel_batch_set_threads(zel_batch *batch, unsigned threads);
/* null or "": no journal (the default). */
ZEL_API int zel_batch_set_journal(zel_batch *batch, const char *path);
/* A text naming what else made the outputs (zelkit's: "suffix=S"), kept in the
 * journal's first line; a resume with another is refused with ZEL_OTHER_OPTIONS.
 * null is "". */
ZEL_API int zel_batch_set_journal_options(zel_batch *batch, const char *options);
ZEL_API int zel_batch_set_flags(zel_batch *batch, unsigned flags);
ZEL_API int zel_batch_set_result_callback(zel_batch *batch, zel_batch_result_fn fn, void *context);
/* Appends a job; both strings are copied. */
ZEL_API int zel_batch_add(zel_batch *batch, const char *source, const char *destination);
/* The same, and the journal names the job by source_name and destination_name, the
 * ends of source and destination below the trees they belong to (zelkit's: the paths
 * below SRC and DST), so that a batch resumes whatever folder it is started from, and
 * after the trees have moved; ZEL_REFUSED when a name is not an end of its path. The
 * journal names a job of zel_batch_add by its paths as given. */
ZEL_API int zel_batch_add_named(zel_batch *batch, const char *source, const char *destination,
                                const char *source_name, const char *destination_name);
/* Runs every job added. ZEL_OK when the batch ran, whatever its jobs gave (the
 * summary, which may be null, counts them); ZEL_CANNOT_OPEN when the journal cannot be
 * read or opened, ZEL_PASS_FAILED when no thread can be started, and with
 * ZEL_BATCH_RESUME ZEL_OTHER_KEY, ZEL_OTHER_OPTIONS or ZEL_EARLIER_JOURNAL when the
 * journal's batch is not this one (nothing is written then). A run without
 * ZEL_BATCH_RESUME starts the journal again unless its first line names this batch.
 * A batch may be run once. */
ZEL_API int zel_batch_run(zel_batch *batch, zel_batch_summary *summary);
/* From any thread, or a signal handler: no further job starts, those under way stop
 * within 256 KiB (a large file spread over threads at its next chunk), and outputs
 * not yet named are dropped, leaving no name behind; those jobs and the rest have no
 * result and count as not started. What is journalled done stays true. */
ZEL_API void zel_batch_cancel(zel_batch *batch);
/* Wipes the keys and frees the batch; null is allowed. Not while it runs. */
ZEL_API void zel_batch_free(zel_batch *batch);

/* The batch journal for a caller that runs a batch of its own (the Python package's
 * cluster runner hands the jobs to other machines): the same file, first line and
 * rules as zel_batch_run keeps, so that either resumes the other's batch. */
typedef struct zel_journal zel_journal;
typedef struct zel_journal_stamp { /* NOLINT(readability-identifier-naming): C names */
    uint64_t source_size;
    int64_t source_mtime_ns;
    uint64_t output_size;
} zel_journal_stamp;
/* Opens the journal at path for a batch of mode (ZEL_BATCH_ENCODE, _DECODE or _REKEY)
 * under key, and new_key for a rekey (null otherwise), with options as
 * zel_batch_set_journal_options takes them. flags: ZEL_BATCH_RESUME reads what it
 * holds and refuses another batch's journal (ZEL_OTHER_KEY, ZEL_OTHER_OPTIONS,
 * ZEL_EARLIER_JOURNAL); without it, a journal whose first line is this batch's is
 * continued and any other started again. ZEL_CANNOT_OPEN when it cannot be read or
 * opened, or is a file that is no journal (left as it is). */
ZEL_API int zel_journal_open(const char *path, int mode, const uint8_t key[8],
                             const uint8_t *new_key, const char *options, unsigned flags,
                             zel_journal **journal);
/* 1 when the journal's last word about the pair (by its names below the trees) is
 * done, with the stamps it saw in *stamp (which may be null); else 0. */
ZEL_API int zel_journal_done(const zel_journal *journal, const char *source_name,
                             const char *output_name, zel_journal_stamp *stamp);
/* 1 when the batch claimed the output: one it finds without its done line is its own. */
ZEL_API int zel_journal_claimed(const zel_journal *journal, const char *output_name);
/* A claim line, and a done (done nonzero) or failed line; kept until zel_journal_commit. */
ZEL_API int zel_journal_claim(zel_journal *journal, const char *output_name);
ZEL_API int zel_journal_record(zel_journal *journal, int done, const char *source_name,
                               uint64_t source_size, int64_t source_mtime_ns,
                               const char *output_name, uint64_t output_size, const char *reason);
/* Writes the lines kept since the last commit and makes them durable; claims must be
 * committed before their outputs get their names, done lines only after. */
ZEL_API int zel_journal_commit(zel_journal *journal);
/* The line zel_journal_record keeps for these fields, without its newline, into out
 * (capacity bytes, always terminated when capacity > 0); returns its whole length
 * (0 for a null name). */
ZEL_API size_t zel_journal_entry_line(char *out, size_t capacity, int done, const char *source_name,
                                      uint64_t source_size, int64_t source_mtime_ns,
                                      const char *output_name, uint64_t output_size,
                                      const char *reason);
/* Closes the journal and frees the handle; with finished nonzero (nothing left to
 * resume) the journal is removed, unless a commit failed. Null is allowed. */
ZEL_API void zel_journal_close(zel_journal *journal, int finished);
/* Removes the hidden names that stopped runs left beside these outputs (a pending
 * file's ".NAME.zel-XXXXXX" for an output named NAME, and no other name; a running
 * writer's file stays), as zel_batch_run does for its jobs before the first: for a
 * caller whose batch skips outputs that its shards never see. */
ZEL_API int zel_remove_left_pending(const char *const *outputs, size_t count);
/* The journal's name in the destination folder, where the caller names no other. */
#define ZEL_JOURNAL_NAME ".zelkit-journal"
/* 1 when the batch into the destination folder is finished: a finished batch takes
 * away the journal it kept there (ZEL_BATCH_DROP_JOURNAL), so a folder that holds
 * files but no journal has nothing to resume; 0 for a new or empty one, or one with
 * its journal. */
ZEL_API int zel_batch_finished(const char *destination);

/* Whether key fits the encoded file at path, from its last block's padding (one read
 * of the header and one of the last block): ZEL_OK with *fit set to ZEL_KEY_FITS,
 * ZEL_KEY_PROBABLE (one byte of padding, of which only 7 bits are enciphered: about
 * one wrong key in 128 passes) or ZEL_KEY_WRONG; ZEL_CANNOT_OPEN, ZEL_REFUSED (not a
 * regular file, not well formed) or ZEL_PASS_FAILED (a read failed) otherwise. */
enum { ZEL_KEY_FITS = 0, ZEL_KEY_PROBABLE = 1, ZEL_KEY_WRONG = 2 };
ZEL_API int zel_check_key(const char *path, const uint8_t key[8], int *fit);

/* The library's version, e.g. "1.0.0". */
ZEL_API const char *zel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_ZEL_H */
