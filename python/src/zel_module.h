/* What the files of the zel module's C half share: the library's header, the
 * interpreter lock rule, the key of a call and the errors of a status. Each file holds
 * one kind of object or one family of calls; module.c puts them together. */
#ifndef ZEL_PY_MODULE_H
#define ZEL_PY_MODULE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>

#include "zel/zel.h"

/* The module's state, set once by the Python half (_bind): the maker of exceptions
 * from a failure, and the callable that turns anything else into a Key. */
typedef struct {
    PyObject *make_error;
    PyObject *key_coercer;
} ModuleState;

/* The state of the module as imported in this interpreter; NULL before the import. */
ModuleState *module_state(void);

void wipe(void *p, size_t n);

/* Raises the exception of a failure and returns NULL for the caller to pass on.
 * raise_failure after a library call returned status: its cause comes from the
 * library, and the file name from the side it concerns (either may be NULL).
 * raise_cause for the module's own refusals. detail may be NULL. */
PyObject *raise_failure(int status, PyObject *input_name, PyObject *output_name, const char *detail);
PyObject *raise_cause(int status, int cause, int error_number, PyObject *filename, const char *detail);
#define raise_status(status, detail) raise_failure((status), NULL, NULL, (detail))

/* The interpreter lock rule: a call lets the lock go only when it is long enough to
 * pay for taking it back. Handing the lock to another thread and waiting for it again
 * costs from a few microseconds to tens of them when threads contend (more on a busy
 * machine), so eight threads decoding 16 KiB (3 us a call) or 64 KiB (10 us) buffers
 * with the lock let go reached only 0.23 to 1.3 times one thread, and kept it steady
 * at one thread's pace with the lock held; from 128 KiB (20 us) the calls at once
 * gave 1.1 to 1.6 times one thread, and 1.2 to 2.1 at 256 KiB (38 us), on a loaded
 * 15-processor EPYC (3.9 at 256 KiB with less other work running). Buffers of 128 KiB and more are also where the
 * library spreads a call over its helper threads. A file call, a reader's open and a batch always let it go: they wait
 * on the system. */
enum { KEEP_LOCK_BELOW = 128 << 10 };

#define RUN_UNLOCKED(bytes, statement)   \
    do {                                 \
        if ((bytes) < KEEP_LOCK_BELOW) { \
            statement;                   \
        } else {                         \
            Py_BEGIN_ALLOW_THREADS       \
            statement;                   \
            Py_END_ALLOW_THREADS         \
        }                                \
    } while (0)

/* A callable that a library call calls from its threads (callbacks.c). call_back
 * calls it with make_value(from), both with the interpreter lock taken, unless an
 * earlier call raised: a callable that raises is not called again, and its exception
 * (or the one of making the value) is kept; 1 when this call raised, else 0.
 * raise_kept, after the library call: 1 with the kept exception raised, else 0. */
typedef struct {
    PyObject *callable;
    PyObject *error_type, *error_value, *error_traceback;
} Callback;
int call_back(Callback *c, PyObject *(*make_value)(const void *), const void *from);
int raise_kept(Callback *c);

/* A bytes object of n bytes for a call to fill, placed where a long result is written
 * fastest (results.c). */
PyObject *new_result_bytes(Py_ssize_t n);

/* An object's own lock, taken without holding up the interpreter when another thread
 * has it (as CPython's bz2 module takes its objects' locks). */
#define ACQUIRE_LOCK(lock)                       \
    do {                                         \
        if (!PyThread_acquire_lock((lock), 0)) { \
            Py_BEGIN_ALLOW_THREADS               \
            PyThread_acquire_lock((lock), 1);    \
            Py_END_ALLOW_THREADS                 \
        }                                        \
    } while (0)

/* After ACQUIRE_LOCK on an object whose handle is gone once it is closed (or kept): a
 * closed one refuses the call with ValueError saying text, its lock let go again. -1
 * then, else 0 with the lock held. */
int refuse_closed_locked(PyThread_type_lock lock, int closed, const char *text);

extern PyTypeObject KeyType;
extern PyTypeObject StreamType;
extern PyTypeObject ReaderType;
extern PyTypeObject OutputType;
extern PyTypeObject JournalType;

/* The key of a call: a Key as it is; None or anything else through the Python half
 * (the environment settings, a hex string, bytes). */
int call_key(PyObject *value, uint8_t out[ZEL_KEY_BYTES]);

/* The module's functions, by file. */
PyObject *py_encode(PyObject *m, PyObject *args, PyObject *kwargs);
PyObject *py_decode(PyObject *m, PyObject *args, PyObject *kwargs);
PyObject *py_encoded_size(PyObject *m, PyObject *arg);
PyObject *py_decoded_size(PyObject *m, PyObject *args);
PyObject *py_encode_blocks(PyObject *m, PyObject *args);
PyObject *py_decode_blocks(PyObject *m, PyObject *args);
PyObject *py_encode_file(PyObject *m, PyObject *args, PyObject *kwargs);
PyObject *py_decode_file(PyObject *m, PyObject *args, PyObject *kwargs);
PyObject *py_check_key_file(PyObject *m, PyObject *args);
#ifndef _WIN32
PyObject *py_scan_folder(PyObject *m, PyObject *args);
#endif
PyObject *py_run_batch(PyObject *m, PyObject *args, PyObject *kwargs);
PyObject *py_journal_entry_line(PyObject *m, PyObject *args);
PyObject *py_remove_left_pending(PyObject *m, PyObject *arg);
PyObject *py_batch_finished(PyObject *m, PyObject *arg);

/* The exception of a batch's or a journal's refusal of its journal (another key,
 * another mode or suffix, an earlier journal, one that cannot be opened). */
PyObject *raise_batch_setup(int status, PyObject *journal);

#endif
