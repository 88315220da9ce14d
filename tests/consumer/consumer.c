/* A C program built only from the installed libzel (on Windows, zel.dll through its
 * import library): the known answers through the buffer, stream, block-range, file,
 * reader and batch calls, paths in UTF-8 beyond ASCII, and the error results.
 * Usage: consumer FILES_TXT SCRATCH_DIR */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <zel/zel.h>

/* Only check changes these counters, and main turns them into the summary line and the exit
   status. */
static int passed, failed;

/* Records a failure and returns, so one run reports as many wrong results as it can. The line is
   that of the answers file being tested; the checks in error_results belong to no such line and
   pass 0. */
static void check(int ok, const char* what, int line) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s (known answer on line %d)\n", what, line);
    }
}

/* Returns -1 for anything but a hex digit, so from_hex can test the sign of both halves of a pair
   at once. */
static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* "-" is no bytes. Returns the count, or -1 on a malformed field. */
static long from_hex(const char* text, unsigned char* out, size_t room) {
    size_t n = strlen(text), i;
    /* sscanf's %s cannot read an empty field, so the answers file needs a visible mark for one. */
    if (strcmp(text, "-") == 0) return 0;
    /* The size is settled before anything is written, so out never receives more than room bytes.
       An odd digit count would leave half a byte. */
    if (n % 2 != 0 || n / 2 > room) return -1;
    for (i = 0; i < n / 2; ++i) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        /* The first digit is the high half: "a7" gives 10 * 16 + 7 = 167. A bad digit further on
           returns -1 with the earlier bytes already stored. */
        out[i] = (unsigned char)(hi * 16 + lo);
    }
    return (long)(n / 2);
}

/* The library takes UTF-8 paths everywhere; the C runtime's fopen on Windows takes
 * the ANSI code page, so this program opens its files by their wide names too. */
static FILE* open_utf8(const char* path, const char* mode) {
#ifdef _WIN32
    wchar_t wide_path[1024], wide_mode[8];
    /* The length -1 converts the terminating zero as well, so wide_path is ready for use. A path
       that is not valid UTF-8, or needs more than 1024 units, gives 0 here and NULL to the caller. */
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide_path, 1024) == 0) return NULL;
    if (MultiByteToWideChar(CP_UTF8, 0, mode, -1, wide_mode, 8) == 0) return NULL;
    return _wfopen(wide_path, wide_mode);
#else
    return fopen(path, mode);
#endif
}

static int write_file(const char* path, const unsigned char* bytes, size_t n) {
    FILE* f = open_utf8(path, "wb");
    int ok = f != NULL && fwrite(bytes, 1, n, f) == n;
    /* Buffered bytes may reach the file only at fclose, so a failure there counts as a failed
       write even when fwrite took everything. */
    if (f != NULL && fclose(f) != 0) ok = 0;
    return ok;
}

/* Returns the bytes read, at most room, or -1 if the file cannot be opened. Callers compare this
   count with the expected one before memcmp, so that -1 is never converted to a huge length. */
static long read_file(const char* path, unsigned char* out, size_t room) {
    FILE* f = open_utf8(path, "rb");
    size_t n;
    if (f == NULL) return -1;
    n = fread(out, 1, room, f);
    fclose(f);
    return (long)n;
}

/* Bounds the work buffers. main reads at most 8191 characters per field, which is at most 4095
   whole bytes, so a decoded field fits. */
enum { ROOM = 4096 };

/* Encodes through a stream in pieces of 3 bytes. */
static int stream_encoding_matches(const unsigned char* key, const unsigned char* plain, size_t n,
                                   const unsigned char* coded, size_t coded_n) {
    static unsigned char out[ROOM];
    zel_stream* stream = NULL;
    size_t at = 0, done = 0, size = 0;
    int ok = zel_encoder_new(key, n, &stream) == ZEL_OK;
    while (ok && at < n) {
        /* The last piece is what remains: 8 bytes go in as 3, 3 and 2. Pieces of 3 do not line up
           with the 8-byte blocks, so the stream has to carry bytes from one call to the next. */
        size_t piece = n - at < 3 ? n - at : 3;
        /* size is what this one call wrote, which need not equal the piece fed in; done adds these
           up and places the next output. */
        ok = zel_stream_update(stream, plain + at, piece, out + done, ROOM - done, &size) == ZEL_OK;
        at += piece;
        done += size;
    }
    ok = ok && zel_stream_finish(stream, out + done, ROOM - done, &size) == ZEL_OK;
    done += size;
    zel_stream_free(stream);
    /* The length is compared first, so memcmp looks only at bytes the stream wrote. */
    return ok && done == coded_n && memcmp(out, coded, coded_n) == 0;
}

/* The body block by block from block `first` on, alone, as random access makes it. */
static int blocks_match(const unsigned char* key, const unsigned char* plain, size_t n, const unsigned char* coded,
                        size_t coded_n) {
    static unsigned char padded[ROOM], out[ROOM];
    /* An encoding is 4 bytes followed by blocks of 8: 20 bytes hold (20 - 4) / 8 = 2 blocks. The
       subtraction is unsigned and would wrap below 4, which the caller rules out. */
    size_t blocks = (coded_n - 4) / 8, first;
    /* The block calls take whole blocks, so the plain bytes are filled up with zeros: 9 bytes
       become 16, the last 7 zero. Decoding must give these zeros back too. */
    memset(padded, 0, blocks * 8);
    memcpy(padded, plain, n);
    /* Each range runs from first to the end: with 2 blocks, first both, then the second alone. A
       call that ignored its starting index would fail on the later ranges. */
    for (first = 0; first < blocks; ++first) {
        size_t count = blocks - first;
        if (zel_encode_blocks(key, first, padded + 8 * first, count, out) != ZEL_OK ||
            memcmp(out, coded + 4 + 8 * first, 8 * count) != 0)
            return 0;
        if (zel_decode_blocks(key, first, coded + 4 + 8 * first, count, out) != ZEL_OK ||
            memcmp(out, padded + 8 * first, 8 * count) != 0)
            return 0;
    }
    return 1;
}

/* Every range of the view, read at every offset: the plain bytes of an encoded file
 * (decoded view) or the encoding of a plain one. */
static int reader_matches(const char* path, int encoding, const unsigned char* key, const unsigned char* expected,
                          size_t n) {
    static unsigned char out[ROOM];
    zel_reader* reader = NULL;
    size_t offset, got = 0;
    int ok = (encoding ? zel_encoding_reader_open(path, key, &reader) : zel_reader_open(path, key, &reader)) == ZEL_OK;
    ok = ok && zel_reader_size(reader) == n;
    /* The offset n itself is included: a read at the very end must succeed and give 0 bytes. */
    for (offset = 0; ok && offset <= n; ++offset) {
        /* Asks for 5 bytes more than are left, so each read must also stop at the end and report
           the shorter count. */
        ok = zel_reader_pread(reader, out, n - offset + 5, offset, &got) == ZEL_OK && got == n - offset &&
             memcmp(out, expected + offset, got) == 0;
    }
    zel_reader_close(reader);
    return ok;
}

/* Carries the status from the callback to batch_job, which passes no context of its own. */
static int batch_status;

static void note_result(void* context, const zel_batch_result* result) {
    (void)context;
    batch_status = result->status;
}

/* One job through the batch engine (the folder of the output made on the way). */
static int batch_job(int mode, const unsigned char* key, const char* source, const char* destination) {
    zel_batch* batch = NULL;
    zel_batch_summary summary;
    int ok = zel_batch_new(mode, key, &batch) == ZEL_OK;
    /* Cleared for each job, so that the result of an earlier one cannot stand in for a callback
       that was not made. */
    batch_status = -1;
    ok = ok && zel_batch_set_flags(batch, ZEL_BATCH_FORCE) == ZEL_OK;
    ok = ok && zel_batch_set_result_callback(batch, note_result, NULL) == ZEL_OK;
    ok = ok && zel_batch_add(batch, source, destination) == ZEL_OK;
    /* The summary is read only once the run has returned ZEL_OK. The count and the status seen by
       the callback must then agree that the one job succeeded. */
    ok = ok && zel_batch_run(batch, &summary) == ZEL_OK && summary.done == 1 && batch_status == ZEL_OK;
    zel_batch_free(batch);
    return ok;
}

static void known_answer(const char* key_hex, const char* plain_hex, const char* coded_hex, const char* dir, int line) {
    static unsigned char key[8], plain[ROOM], coded[ROOM], out[ROOM];
    char in_path[1024], out_path[1024];
    long plain_n, coded_n, got;
    size_t size = 0;

    plain_n = from_hex(plain_hex, plain, ROOM);
    coded_n = from_hex(coded_hex, coded, ROOM);
    /* The key must be exactly 8 bytes, 16 digits. Negative counts are turned away here, before the
       casts to size_t below. */
    if (from_hex(key_hex, key, sizeof key) != 8 || plain_n < 0 || coded_n < 0) {
        check(0, "readable known-answer line", line);
        return;
    }
    check(zel_encoded_size((uint64_t)plain_n) == (uint64_t)coded_n, "zel_encoded_size", line);
    check(zel_encode_buffer(key, plain, (size_t)plain_n, out, ROOM, &size) == ZEL_OK && size == (size_t)coded_n &&
              memcmp(out, coded, size) == 0,
          "zel_encode_buffer gives the known encoding", line);
    check(zel_decode_buffer(key, coded, (size_t)coded_n, out, ROOM, &size) == ZEL_OK && size == (size_t)plain_n &&
              memcmp(out, plain, size) == 0,
          "zel_decode_buffer gives the plain bytes back", line);

    check(stream_encoding_matches(key, plain, (size_t)plain_n, coded, (size_t)coded_n),
          "a stream fed 3 bytes at a time gives the known encoding", line);

    /* 12 is the 4 leading bytes and one block; testing it first keeps the block count in
       blocks_match from wrapping and makes sure there is a block to compare. */
    check(coded_n >= 12 && blocks_match(key, plain, (size_t)plain_n, coded, (size_t)coded_n),
          "every block range gives the known blocks", line);

    /* Names beyond ASCII, in UTF-8 (on Windows opened by their wide names). */
    snprintf(in_path, sizeof in_path, "%s/pl\xc3\xa4in \xce\xb1\xce\xb2", dir);
    /* The literal is split because a hex escape takes every hex digit that follows: d and e are
       such digits, so "\xb6ded" would be read as one escape. */
    snprintf(out_path, sizeof out_path,
             "%s/c\xc3\xb6"
             "ded \xe6\x96\x87",
             dir);
    check(write_file(in_path, plain, (size_t)plain_n), "scratch file written", line);
    check(zel_encode_file(in_path, out_path, key, NULL, NULL) == ZEL_OK, "zel_encode_file", line);
    got = read_file(out_path, out, ROOM);
    check(got == coded_n && memcmp(out, coded, (size_t)got) == 0, "zel_encode_file writes the known encoding", line);
    /* in_path changes its meaning here: from now on it names the decoded copy, which the encoding
       reader and the first batch job below take as their plain input. */
    snprintf(in_path, sizeof in_path, "%s/back", dir);
    check(zel_decode_file(out_path, in_path, key, NULL, NULL) == ZEL_OK, "zel_decode_file", line);
    got = read_file(in_path, out, ROOM);
    check(got == plain_n && memcmp(out, plain, (size_t)got) == 0, "zel_decode_file gives the plain bytes back", line);

    check(reader_matches(out_path, 0, key, plain, (size_t)plain_n), "a reader gives the plain bytes at any offset",
          line);
    check(reader_matches(in_path, 1, key, coded, (size_t)coded_n),
          "an encoding reader gives the known encoding at any offset", line);

    snprintf(out_path, sizeof out_path,
             "%s/b\xc3\xa4tch/sub/c\xc3\xb6"
             "ded",
             dir);
    check(batch_job(ZEL_BATCH_ENCODE, key, in_path, out_path), "a batch encodes the file", line);
    got = read_file(out_path, out, ROOM);
    check(got == coded_n && memcmp(out, coded, (size_t)got) == 0, "a batch writes the known encoding", line);
    /* The decoded file goes into the folder that the encoding job had to create, so this job
       depends on the one before. */
    snprintf(in_path, sizeof in_path, "%s/b\xc3\xa4tch/back", dir);
    check(batch_job(ZEL_BATCH_DECODE, key, out_path, in_path), "a batch decodes the file", line);
    got = read_file(in_path, out, ROOM);
    check(got == plain_n && memcmp(out, plain, (size_t)got) == 0, "a batch gives the plain bytes back", line);
}

/* Each call overwrites the value, so after the run it holds the last percentage reported. */
static void last_percent(void* context, unsigned percent) { *(unsigned*)context = percent; }

static void error_results(const char* dir) {
    static const uint8_t key[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    /* Eight letters and the terminating zero make 9 bytes, one more than a block, so the encoding
       needs two: 4 + 16 = 20 bytes. */
    unsigned char plain[9] = "abcdefgh", coded[64], out[64];
    unsigned char malformed[13] = {0};
    char path[1024], other[1024];
    size_t size = 0;
    unsigned percent = 0;
    uint64_t plain_size = 0;

    /* One byte short of the 20 needed; size must still report the full need, so a caller can
       allocate and try again. */
    check(zel_encode_buffer(key, plain, 9, coded, 19, &size) == ZEL_BUFFER_TOO_SMALL && size == 20,
          "too small a buffer for the encoding", 0);
    check(zel_encode_buffer(key, plain, 9, coded, sizeof coded, &size) == ZEL_OK, "encoding 9 bytes", 0);
    check(zel_decode_buffer(key, coded, 20, out, 8, &size) == ZEL_BUFFER_TOO_SMALL && size == 9,
          "too small a buffer for the decoding", 0);
    /* 13 bytes cannot be an encoding: after the first 4, 9 are left, which is not a whole number
       of blocks. */
    check(zel_decoded_size(malformed, sizeof malformed, &plain_size) == ZEL_REFUSED, "a malformed shape", 0);
    check(zel_decode_buffer(key, malformed, sizeof malformed, out, sizeof out, &size) == ZEL_REFUSED,
          "a malformed encoding refused", 0);
    /* The cast comes before the addition, so the sum is made in 64 bits. 0 is the answer for a
       size that has no encoding. */
    check(zel_encoded_size((uint64_t)ZEL_MAX_PLAIN_SIZE + 1) == 0, "too large for the format", 0);
    check(zel_encode_buffer(NULL, plain, 9, coded, sizeof coded, &size) == ZEL_REFUSED, "no key", 0);

    snprintf(path, sizeof path, "%s/missing", dir);
    snprintf(other, sizeof other, "%s/out", dir);
    check(zel_encode_file(path, other, key, NULL, NULL) == ZEL_CANNOT_OPEN, "a missing input", 0);
    snprintf(path, sizeof path, "%s/malformed", dir);
    check(write_file(path, malformed, sizeof malformed), "scratch file written", 0);
    check(zel_decode_file(path, other, key, NULL, NULL) == ZEL_REFUSED, "a malformed file refused", 0);
#ifndef _WIN32
    /* /dev/full opens normally and refuses every write, so the failure comes during the pass and
       not at the opening. */
    check(zel_encode_file(path, "/dev/full", key, NULL, NULL) == ZEL_PASS_FAILED, "a full device", 0);
#endif
    /* The file refused as an encoding is still good plain input, since any bytes can be encoded. */
    check(zel_encode_file(path, other, key, last_percent, &percent) == ZEL_OK && percent == 100, "progress ends at 100",
          0);
    check(strcmp(zel_version(), ZEL_EXPECTED_VERSION) == 0, "zel_version", 0);
}

int main(int argc, char** argv) {
    char text[16384];
    int line = 0, answers = 0;
    FILE* f;
    if (argc != 3) {
        fprintf(stderr, "usage: consumer FILES_TXT SCRATCH_DIR\n");
        return 2;
    }
    f = fopen(argv[1], "r");
    if (f == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    while (fgets(text, sizeof text, f) != NULL) {
        char key_hex[64], plain_hex[8192], coded_hex[8192];
        /* Counted before comments and blank lines are skipped, so that reported numbers match the
           file. */
        ++line;
        if (text[0] == '#' || text[0] == '\n') continue;
        /* Each width is one less than its array, leaving room for the terminating zero. */
        if (sscanf(text, "%63s %8191s %8191s", key_hex, plain_hex, coded_hex) != 3) {
            check(0, "three fields", line);
            continue;
        }
        known_answer(key_hex, plain_hex, coded_hex, argv[2], line);
        ++answers;
    }
    fclose(f);
    /* Without this, a file holding only comments would pass with nothing tested. */
    check(answers > 0, "some known answers", line);
    error_results(argv[2]);
    printf("libzel consumer (%s): %d passed, %d failed\n", zel_version(), passed, failed);
    /* 1 means failed checks; 2, returned above, means the run could not start. */
    return failed == 0 ? 0 : 1;
}
