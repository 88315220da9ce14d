/* The zel module's C half: the key, the buffer and file calls and the streams of
 * libzel, each taking its buffers through the buffer protocol (no copies) and running
 * with the interpreter lock released. The Python half (zel/__init__.py) gives the
 * errors their classes and the rest of the interface. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include "zel/zel.h"

/* Set once by the Python half: the exception class for each status, and the callable
 * that turns anything else into a Key. */
static PyObject *status_errors[6];
static PyObject *key_coercer;

/* Overwrites secret bytes with zeros. The volatile pointer makes each store a visible effect, so
   the compiler cannot drop the loop even though nothing reads the buffer again before it is freed
   or goes out of scope. */
static void wipe(void *p, size_t n) {
    volatile unsigned char *q = (volatile unsigned char *)p;
    while (n-- > 0) *q++ = 0;
}

static const char *status_text(int status) {
    switch (status) {
        case ZEL_CANNOT_OPEN: return "cannot open the input or create the output";
        case ZEL_REFUSED: return "refused: not a well-formed encoding, too large for the format, or not a regular file";
        case ZEL_PASS_FAILED: return "the pass failed (reading, writing, flushing or allocating); no output was left";
        case ZEL_KEY_SETTING: return "the key setting is missing or malformed";
        case ZEL_BUFFER_TOO_SMALL: return "the output buffer is too small";
        default: return "unknown status";
    }
}

/* Raises the status's error with .status set; returns NULL for the caller to pass on. */
static PyObject *raise_status(int status, const char *detail) {
    /* Statuses 1 to 5 index the bound classes. Any other number, or a call made before _bind has
       run, falls back to RuntimeError, so that a NULL class is never called. */
    PyObject *type = status > 0 && status < 6 && status_errors[status] ? status_errors[status] : PyExc_RuntimeError;
    PyObject *message = detail ? PyUnicode_FromFormat("%s: %s", status_text(status), detail)
                               : PyUnicode_FromString(status_text(status));
    if (message == NULL) return NULL;
    /* The instance is built by hand because the status attribute has to be on it before it is
       raised. If a step fails, that failure's own exception is the one left set. */
    PyObject *error = PyObject_CallOneArg(type, message);
    Py_DECREF(message);
    if (error == NULL) return NULL;
    PyObject *code = PyLong_FromLong(status);
    if (code == NULL || PyObject_SetAttrString(error, "status", code) < 0) {
        Py_XDECREF(code);
        Py_DECREF(error);
        return NULL;
    }
    Py_DECREF(code);
    PyErr_SetObject(type, error);
    Py_DECREF(error);
    return NULL;
}

/* Calls on fewer bytes than this keep the interpreter lock: they take a microsecond
 * or two, less than handing the lock to another thread and taking it back costs. */
enum { KEEP_LOCK_BELOW = 4096 };

/* The statement is written out in both branches but runs once. In the second the thread holds no
   interpreter lock, so the statement may touch only C data and memory that the caller keeps alive.
   A piece of 4095 bytes keeps the lock and one of 4096 releases it. A comma in the statement must
   stand inside parentheses, or the macro would see a third argument. */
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

/* ---- Key ---------------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD uint8_t bytes[ZEL_KEY_BYTES];
} KeyObject;

static PyTypeObject KeyType;

static int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

/* Reads a key from a Key, a hexadecimal string or a bytes-like object; returns 0, or -1 with an
   exception set. It never calls the coercer, so call_key can use it on the coercer's result
   without looping. */
static int key_from_object(PyObject *value, uint8_t out[ZEL_KEY_BYTES]) {
    if (PyObject_TypeCheck(value, &KeyType)) {
        memcpy(out, ((KeyObject *)value)->bytes, ZEL_KEY_BYTES);
        return 0;
    }
    if (PyUnicode_Check(value)) {
        /* The length is counted in characters and checked first, so that the indexes below stay
           inside the string. The loop then pairs digits: "3A" gives 3 and 10, and 3 << 4 | 10 is
           the byte 58. */
        if (PyUnicode_GetLength(value) != 2 * ZEL_KEY_BYTES) goto bad_text;
        for (Py_ssize_t i = 0; i < ZEL_KEY_BYTES; ++i) {
            int high = hex_digit(PyUnicode_ReadChar(value, 2 * i)),
                low = hex_digit(PyUnicode_ReadChar(value, 2 * i + 1));
            if (high < 0 || low < 0) goto bad_text;
            out[i] = (uint8_t)(high << 4 | low);
        }
        return 0;
    bad_text:
        /* A bad digit may come after several good ones, whose bytes are already in out, so the
           half-made key is cleared before the error. */
        wipe(out, ZEL_KEY_BYTES);
        PyErr_SetString(PyExc_ValueError, "a key is 16 hexadecimal digits");
        return -1;
    }
    if (PyObject_CheckBuffer(value)) {
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return -1;
        const int good = view.len == ZEL_KEY_BYTES;
        if (good) memcpy(out, view.buf, ZEL_KEY_BYTES);
        PyBuffer_Release(&view);
        if (good) return 0;
        PyErr_SetString(PyExc_ValueError, "a key is 8 bytes");
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "a key is a zel.Key, 16 hexadecimal digits or 8 bytes, not %.100s",
                 Py_TYPE(value)->tp_name);
    return -1;
}

/* The key of a call: a Key as it is; None or anything else through the Python half
 * (the environment settings, a hex string, bytes). */
static int call_key(PyObject *value, uint8_t out[ZEL_KEY_BYTES]) {
    /* The common case skips the call into Python. A NULL value stands for an argument the caller
       left out and is passed to the coercer as None. */
    if (value != NULL && PyObject_TypeCheck(value, &KeyType)) {
        memcpy(out, ((KeyObject *)value)->bytes, ZEL_KEY_BYTES);
        return 0;
    }
    if (key_coercer == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "zel is not initialised");
        return -1;
    }
    PyObject *key = PyObject_CallOneArg(key_coercer, value ? value : Py_None);
    if (key == NULL) return -1;
    const int result = key_from_object(key, out);
    Py_DECREF(key);
    return result;
}

/* Builds a key or raises, so no caller gets a Key with unset bytes. The allocation goes through
   the type passed in, which may be a Python subclass, and a failed conversion drops the new object
   again. */
static PyObject *Key_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"key", NULL};
    PyObject *value;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Key", names, &value)) return NULL;
    KeyObject *self = (KeyObject *)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    if (key_from_object(value, self->bytes) < 0) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject *)self;
}

static void Key_dealloc(KeyObject *self) {
    wipe(self->bytes, sizeof self->bytes);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *Key_repr(PyObject *self) { return PyUnicode_FromFormat("<%s (hidden)>", Py_TYPE(self)->tp_name); }

static PyObject *Key_richcompare(PyObject *a, PyObject *b, int op) {
    /* Ordering, and comparison with anything but a Key, is left to Python's fallback. For == with
       foreign objects that normally ends in False rather than an error. */
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &KeyType)) Py_RETURN_NOTIMPLEMENTED;
    unsigned diff = 0;
    /* All the bytes are gone through and their differences gathered, with no early exit, so the
       time taken does not tell how many leading bytes agree. Equal keys leave diff at 0, which is
       True for == and False for !=. */
    for (int i = 0; i < ZEL_KEY_BYTES; ++i) diff |= (unsigned)(((KeyObject *)a)->bytes[i] ^ ((KeyObject *)b)->bytes[i]);
    return PyBool_FromLong((diff == 0) == (op == Py_EQ));
}

/* Pickled as its bytes, so that a key can travel to the worker processes of a pool or
 * a cluster; the pickle holds the key in the clear, as any copy of it does. */
static PyObject *Key_reduce(PyObject *self, PyObject *unused) {
    (void)unused;
    /* Unpickling calls the object's own type with these bytes, so the key passes through Key_new
       again and a subclass keeps its type. */
    return Py_BuildValue("(O(y#))", (PyObject *)Py_TYPE(self), (const char *)((KeyObject *)self)->bytes,
                         (Py_ssize_t)ZEL_KEY_BYTES);
}

static PyObject *Key_reveal(PyObject *self, PyObject *unused) {
    (void)unused;
    return PyBytes_FromStringAndSize((const char *)((KeyObject *)self)->bytes, ZEL_KEY_BYTES);
}

static PyMethodDef Key_methods[] = {
    {"__reduce__", Key_reduce, METH_NOARGS, NULL},
    {"reveal", Key_reveal, METH_NOARGS,
     "reveal() -> bytes\n\nThe key's 8 bytes, k0 first. The only way out of a Key: repr() and str() never show it."},
    {NULL, NULL, 0, NULL},
};

/* Hashing is refused, so a Key cannot be a dict key or a set member. BASETYPE allows Python
   subclasses, which Stream and Reader do not. */
static PyTypeObject KeyType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Key",
    .tp_basicsize = sizeof(KeyObject),
    .tp_dealloc = (destructor)Key_dealloc,
    .tp_repr = Key_repr,
    .tp_str = Key_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Key(key)\n\nA zel key: 16 hexadecimal digits (k0 first), 8 bytes, or another Key.",
    .tp_richcompare = Key_richcompare,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_methods = Key_methods,
    .tp_new = Key_new,
};

/* ---- buffer calls ------------------------------------------------------------- */

typedef int (*buffer_call)(const uint8_t *, const void *, size_t, void *, size_t, size_t *);

/* Runs encode and decode in one of two ways. Without out, it works out the result's size,
   allocates a bytes object and has the library fill it. With out, the library writes into the
   caller's buffer and the count is returned. Either way result stays NULL when an exception is
   set. */
static PyObject *buffer_pass(int encoding, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"data", "key", "out", NULL};
    PyObject *data, *key_value = NULL, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, encoding ? "O|O$O:encode" : "O|O$O:decode", names, &data, &key_value,
                                     &out))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    Py_buffer in;
    /* The view is held until the end of the call: while it is out, a bytearray refuses to be
       resized, so the memory stays in place while other threads run. */
    if (PyObject_GetBuffer(data, &in, PyBUF_SIMPLE) < 0) {
        wipe(key, sizeof key);
        return NULL;
    }
    const buffer_call call = encoding ? zel_encode_buffer : zel_decode_buffer;
    PyObject *result = NULL;
    int status;
    size_t size = 0;
    if (out == Py_None) {
        uint64_t need;
        if (encoding) {
            /* A size of 0 means too large, not an empty result: even empty input needs its header. */
            need = zel_encoded_size((uint64_t)in.len);
            status = need == 0 ? ZEL_REFUSED : ZEL_OK;
        } else {
            /* The header has to be there before the library works out the plain size from it, so
               shorter input is refused here. */
            status = in.len >= ZEL_HEADER_BYTES ? zel_decoded_size(in.buf, (uint64_t)in.len, &need) : ZEL_REFUSED;
        }
        /* A bytes object cannot be longer than PY_SSIZE_T_MAX, which a 64-bit size can exceed,
           above all where pointers have 32 bits. */
        if (status == ZEL_OK && need > PY_SSIZE_T_MAX) status = ZEL_REFUSED;
        if (status == ZEL_OK) {
            /* Made with its contents unset and filled in place, which is allowed as long as no
               other code has seen the object. */
            result = PyBytes_FromStringAndSize(NULL, (Py_ssize_t)need);
            if (result == NULL) goto done;
            RUN_UNLOCKED(in.len,
                         status = call(key, in.buf, (size_t)in.len, PyBytes_AS_STRING(result), (size_t)need, &size));
        }
        /* Covers a refusal before the allocation as well as a failed pass; in the first case
           result is still NULL and Py_CLEAR does nothing. */
        if (status != ZEL_OK) {
            Py_CLEAR(result);
            raise_status(status, NULL);
        }
    } else {
        Py_buffer target;
        if (PyObject_GetBuffer(out, &target, PyBUF_WRITABLE) < 0) goto done;
        RUN_UNLOCKED(in.len, status = call(key, in.buf, (size_t)in.len, target.buf, (size_t)target.len, &size));
        PyBuffer_Release(&target);
        if (status == ZEL_OK)
            result = PyLong_FromSize_t(size);
        else if (status == ZEL_BUFFER_TOO_SMALL) {
            char detail[64];
            /* With this status the needed length is taken from size, so the message can tell the
               caller how large a buffer to bring. */
            PyOS_snprintf(detail, sizeof detail, "%zu bytes needed", size);
            raise_status(status, detail);
        } else
            raise_status(status, NULL);
    }
done:
    /* Reached only once both the input view and the key exist; the failures before that return on
       their own. */
    PyBuffer_Release(&in);
    wipe(key, sizeof key);
    return result;
}

static PyObject *py_encode(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return buffer_pass(1, args, kwargs);
}

static PyObject *py_decode(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return buffer_pass(0, args, kwargs);
}

static PyObject *py_encoded_size(PyObject *m, PyObject *arg) {
    (void)m;
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    /* The all-ones value is also a number the argument may hold, so only together with a pending
       exception does it mean that the conversion failed. */
    if (n == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    return PyLong_FromUnsignedLongLong(zel_encoded_size(n));
}

static PyObject *py_decoded_size(PyObject *m, PyObject *args) {
    (void)m;
    Py_buffer header;
    unsigned long long encoded_size;
    if (!PyArg_ParseTuple(args, "y*K:decoded_size", &header, &encoded_size)) return NULL;
    uint64_t plain = 0;
    const int status =
        header.len >= ZEL_HEADER_BYTES ? zel_decoded_size(header.buf, encoded_size, &plain) : ZEL_REFUSED;
    PyBuffer_Release(&header);
    if (status != ZEL_OK) return raise_status(status, NULL);
    return PyLong_FromUnsignedLongLong(plain);
}

/* ---- file calls --------------------------------------------------------------- */

typedef struct {
    PyObject *callback;
    PyObject *error_type, *error_value, *error_traceback; /* the first exception it raised */
} Progress;

/* From the pass's thread, which holds no interpreter lock. A callback that raises is
 * not called again; its exception comes out once the pass has ended. */
static void progress_report(void *context, unsigned percent) {
    Progress *p = (Progress *)context;
    /* PyGILState_Ensure takes the lock back for the thread the library calls on, and the matching
       release returns the thread to the state it was in. */
    PyGILState_STATE state = PyGILState_Ensure();
    if (p->error_type == NULL) {
        PyObject *value = PyLong_FromUnsignedLong(percent);
        PyObject *r = value ? PyObject_CallOneArg(p->callback, value) : NULL;
        Py_XDECREF(value);
        /* PyErr_Fetch moves the exception out of the thread's state into p, which then owns it. A
           set error_type is also what keeps later reports from calling the callback. */
        if (r == NULL)
            PyErr_Fetch(&p->error_type, &p->error_value, &p->error_traceback);
        else
            Py_DECREF(r);
    }
    PyGILState_Release(state);
}

/* Encodes or decodes from one path to another with the lock released for the whole pass.
   PyUnicode_FSConverter hands over bytes objects that this function owns and releases on both ways
   out. */
static PyObject *file_pass(int encoding, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"src", "dst", "key", "progress", NULL};
    PyObject *src = NULL, *dst = NULL, *key_value = NULL, *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, encoding ? "O&O&|OO:encode_file" : "O&O&|OO:decode_file", names,
                                     PyUnicode_FSConverter, &src, PyUnicode_FSConverter, &dst, &key_value, &progress))
        goto fail;
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        goto fail;
    }
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) goto fail;
    Progress p = {progress, NULL, NULL, NULL};
    int status;
    /* These point into the bytes objects, so src and dst are released only after the pass. */
    const char *in_path = PyBytes_AS_STRING(src), *out_path = PyBytes_AS_STRING(dst);
    Py_BEGIN_ALLOW_THREADS
    status = (encoding ? zel_encode_file : zel_decode_file)(in_path, out_path, key,
                                                            progress == Py_None ? NULL : progress_report, &p);
    Py_END_ALLOW_THREADS
    wipe(key, sizeof key);
    Py_DECREF(src);
    Py_DECREF(dst);
    /* The callback's exception comes before the pass's status, and it is raised even where the
       pass itself succeeded. */
    if (p.error_type != NULL) {
        PyErr_Restore(p.error_type, p.error_value, p.error_traceback);
        return NULL;
    }
    if (status != ZEL_OK) return raise_status(status, NULL);
    Py_RETURN_NONE;
fail:
    Py_XDECREF(src);
    Py_XDECREF(dst);
    return NULL;
}

static PyObject *py_encode_file(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return file_pass(1, args, kwargs);
}

static PyObject *py_decode_file(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return file_pass(0, args, kwargs);
}

/* ---- streams ------------------------------------------------------------------ */

typedef struct {
    /* NULL once closed, which is the mark stream_ready looks for. */
    PyObject_HEAD zel_stream *stream;
    int busy; /* a call is under way without the lock: refuse a second one */
} StreamObject;

/* Makes a decoder when plain_size is None and an encoder otherwise, so a plain_size of 0 is an
   encoder for empty input. A failure in either library constructor drops the new object again. */
static PyObject *Stream_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"key", "plain_size", NULL};
    PyObject *key_value;
    PyObject *size_value = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Stream", names, &key_value, &size_value)) return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    StreamObject *self = (StreamObject *)type->tp_alloc(type, 0);
    int status = ZEL_OK;
    if (self != NULL) {
        if (size_value == Py_None)
            status = zel_decoder_new(key, &self->stream);
        else {
            const unsigned long long n = PyLong_AsUnsignedLongLong(size_value);
            /* A negative or oversized value leaves its own exception. Status is still ZEL_OK then,
               so the check below is passed over and NULL is returned with that exception. */
            if (n == (unsigned long long)-1 && PyErr_Occurred())
                Py_CLEAR(self);
            else
                status = zel_encoder_new(key, n, &self->stream);
        }
    }
    wipe(key, sizeof key);
    if (self != NULL && status != ZEL_OK) {
        Py_CLEAR(self);
        return raise_status(status, NULL);
    }
    return (PyObject *)self;
}

static void Stream_dealloc(StreamObject *self) {
    zel_stream_free(self->stream);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* The gate of update and finish: 1 when the stream may be used, otherwise 0 with an exception set.
   A closed stream is a ValueError, and a call during another thread's update is a RuntimeError. */
static int stream_ready(StreamObject *self) {
    if (self->stream == NULL) {
        PyErr_SetString(PyExc_ValueError, "the stream is closed");
        return 0;
    }
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the stream serves one thread at a time");
        return 0;
    }
    return 1;
}

/* update(data) -> bytes: what the piece completes. */
static PyObject *Stream_update(StreamObject *self, PyObject *arg) {
    if (!stream_ready(self)) return NULL;
    Py_buffer in;
    if (PyObject_GetBuffer(arg, &in, PyBUF_SIMPLE) < 0) return NULL;
    /* The output gets 12 bytes more than the piece, and the same sum is passed to the library as
       the room it has; the two must stay equal, or the library could write past the object. */
    PyObject *out = PyBytes_FromStringAndSize(NULL, in.len + 12);
    if (out == NULL) {
        PyBuffer_Release(&in);
        return NULL;
    }
    size_t size = 0;
    int status;
    /* Set and cleared with the lock held. Between the two, RUN_UNLOCKED may let other threads in,
       and update, finish and close all turn back when they see it. */
    self->busy = 1;
    RUN_UNLOCKED(in.len, status = zel_stream_update(self->stream, in.buf, (size_t)in.len, PyBytes_AS_STRING(out),
                                                    (size_t)in.len + 12, &size));
    self->busy = 0;
    PyBuffer_Release(&in);
    if (status != ZEL_OK) {
        Py_DECREF(out);
        return raise_status(status, NULL);
    }
    /* Cuts the object to what was written, which is allowed since nobody else holds it yet. When
       it fails, _PyBytes_Resize has already released the object and set out to NULL. */
    if (_PyBytes_Resize(&out, (Py_ssize_t)size) < 0) return NULL;
    return out;
}

/* finish() -> bytes: the encoder's last block; the decoder's check that it saw all. */
static PyObject *Stream_finish(StreamObject *self, PyObject *unused) {
    (void)unused;
    if (!stream_ready(self)) return NULL;
    char out[16];
    size_t size = 0;
    /* The library is given 16 bytes of room on the stack. The lock is kept during the call, so no
       other thread can come in and busy need not be set. */
    const int status = zel_stream_finish(self->stream, out, sizeof out, &size);
    if (status != ZEL_OK) return raise_status(status, NULL);
    return PyBytes_FromStringAndSize(out, (Py_ssize_t)size);
}

static PyObject *Stream_close(StreamObject *self, PyObject *unused) {
    (void)unused;
    /* Closing during an update would free the stream under the running call, so it is refused;
       Reader_close instead lets the last read do the freeing. */
    if (self->busy) {
        PyErr_SetString(PyExc_RuntimeError, "the stream serves one thread at a time");
        return NULL;
    }
    zel_stream_free(self->stream);
    self->stream = NULL;
    Py_RETURN_NONE;
}

static PyMethodDef Stream_methods[] = {
    {"update", (PyCFunction)Stream_update, METH_O, "update(data) -> bytes: what this piece completes."},
    {"finish", (PyCFunction)Stream_finish, METH_NOARGS,
     "finish() -> bytes: the end of the encoding (encoder), or the check that the encoding was whole (decoder)."},
    {"close", (PyCFunction)Stream_close, METH_NOARGS, "close(): wipe and free the stream."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject StreamType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Stream",
    .tp_basicsize = sizeof(StreamObject),
    .tp_dealloc = (destructor)Stream_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc =
        "Stream(key, plain_size=None)\n\nAn encoder of plain_size bytes, or with None a decoder, fed in pieces in "
        "order.",
    .tp_methods = Stream_methods,
    .tp_new = Stream_new,
};

/* ---- blocks at any index -------------------------------------------------------- */

/* encode_blocks / decode_blocks(key, first_block, src, out): whole blocks of a body,
 * the first being block first_block; out may be src itself. */
static PyObject *blocks_call(int encoding, PyObject *args) {
    /* The number of the first block comes from the caller, so a body can be worked through in
       pieces and in any order: with pieces of 4096 bytes, the third begins at block 1024. */
    PyObject *key_value, *src, *dst;
    unsigned long long first;
    if (!PyArg_ParseTuple(args, encoding ? "OKOO:encode_blocks" : "OKOO:decode_blocks", &key_value, &first, &src, &dst))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    Py_buffer in, out;
    if (PyObject_GetBuffer(src, &in, PyBUF_SIMPLE) < 0) {
        wipe(key, sizeof key);
        return NULL;
    }
    if (PyObject_GetBuffer(dst, &out, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&in);
        wipe(key, sizeof key);
        return NULL;
    }
    /* With a problem found, the ValueError is raised first and this starting value is not looked
       at; otherwise the library's answer replaces it. */
    int status = ZEL_REFUSED;
    const char *problem = NULL;
    /* Both lengths are checked before anything is written. 20 bytes are rejected for their
       remainder of 4, while 24 bytes into a 32-byte buffer are accepted as 3 blocks. */
    if (in.len % 8 != 0)
        problem = "whole 8-byte blocks only";
    else if (out.len < in.len)
        problem = "the output is shorter than the input";
    else {
        RUN_UNLOCKED(in.len, status = (encoding ? zel_encode_blocks : zel_decode_blocks)(key, first, in.buf,
                                                                                         (size_t)in.len / 8, out.buf));
    }
    PyBuffer_Release(&out);
    PyBuffer_Release(&in);
    wipe(key, sizeof key);
    if (problem != NULL) {
        PyErr_SetString(PyExc_ValueError, problem);
        return NULL;
    }
    if (status != ZEL_OK) return raise_status(status, NULL);
    Py_RETURN_NONE;
}

static PyObject *py_encode_blocks(PyObject *m, PyObject *args) {
    (void)m;
    return blocks_call(1, args);
}

static PyObject *py_decode_blocks(PyObject *m, PyObject *args) {
    (void)m;
    return blocks_call(0, args);
}

/* ---- readers -------------------------------------------------------------------- */

/* A reader is also a raw file (readinto, seek, tell, ...) for io.BufferedReader, its
 * position the only state it keeps. Positioned reads may come from several threads at
 * once, each without the interpreter lock; close waits for none of them: the last read
 * to end frees a reader closed meanwhile. The count changes only under the lock. */
typedef struct {
    PyObject_HEAD zel_reader *reader;
    uint64_t size;
    uint64_t position;
    /* Reads under way in the library. While it is above 0, reader must not be closed, whatever
       closed says. */
    int reads;
    int closed;
    PyObject *name;
} ReaderObject;

/* Opens the library's reader first and makes the Python object only once that has worked, so no
   half-open Reader is seen. The first argument is a descriptor when it is an int and a path
   otherwise. */
static PyObject *Reader_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"file", "key", "encoding_view", "name", NULL};
    PyObject *file, *key_value = NULL, *name = Py_None;
    int encoding_view = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OpO:Reader", names, &file, &key_value, &encoding_view, &name))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    zel_reader *reader = NULL;
    int status;
    if (PyLong_Check(file)) {
        const long fd = PyLong_AsLong(file);
        /* Takes in a conversion overflow, which has set its own exception, and numbers outside the
           range of a descriptor. Without the upper bound the cast below could turn a large number
           into some other open descriptor. */
        if ((fd == -1 && PyErr_Occurred()) || fd < 0 || fd > INT_MAX) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "not a file descriptor");
            wipe(key, sizeof key);
            return NULL;
        }
        Py_BEGIN_ALLOW_THREADS
        status = (encoding_view ? zel_encoding_reader_open_fd : zel_reader_open_fd)((int)fd, key, &reader);
        Py_END_ALLOW_THREADS
    } else {
        PyObject *path = NULL;
        if (!PyUnicode_FSConverter(file, &path)) {
            wipe(key, sizeof key);
            return NULL;
        }
        const char *p = PyBytes_AS_STRING(path);
        Py_BEGIN_ALLOW_THREADS
        status = (encoding_view ? zel_encoding_reader_open : zel_reader_open)(p, key, &reader);
        Py_END_ALLOW_THREADS
        Py_DECREF(path);
    }
    wipe(key, sizeof key);
    if (status != ZEL_OK) return raise_status(status, NULL);
    ReaderObject *self = (ReaderObject *)type->tp_alloc(type, 0);
    if (self == NULL) {
        /* No object exists yet to own the reader, so it is closed by hand. */
        zel_reader_close(reader);
        return NULL;
    }
    self->reader = reader;
    /* Asked for once and kept, so that clamping, seeking from the end and the size attribute need
       no library call, the last even after closing. */
    self->size = zel_reader_size(reader);
    Py_INCREF(name);
    self->name = name;
    return (PyObject *)self;
}

static void Reader_dealloc(ReaderObject *self) {
    /* A read in progress holds a reference to the object through its caller, so no read can be
       under way by the time this runs. */
    zel_reader_close(self->reader);
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Registers a read and hands out the reader, or raises when the file is closed. Each successful
   call is owed one reader_leave, and both must run with the interpreter lock held, since reads is
   a plain int. */
static zel_reader *reader_enter(ReaderObject *self) {
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed zel file");
        return NULL;
    }
    ++self->reads;
    return self->reader;
}

static void reader_leave(ReaderObject *self) {
    /* Say two reads are running when close is called: close leaves the reader alone, the first to
       end takes reads from 2 to 1, and the second takes it to 0 and closes the reader. */
    if (--self->reads == 0 && self->closed) {
        zel_reader_close(self->reader);
        self->reader = NULL;
    }
}

/* The one path by which the reading methods reach the library. It returns 0, or -1 with an
   exception set, and never touches position, so positioned and raw file reads can share it. */
static int read_at(ReaderObject *self, void *out, size_t n, uint64_t offset, size_t *got) {
    zel_reader *reader = reader_enter(self);
    if (reader == NULL) return -1;
    int status;
    /* The library spreads a long read over its threads itself. */
    RUN_UNLOCKED(n, status = zel_reader_pread(reader, out, n, offset, got));
    /* Left before the status is looked at, so that a failed read gives its count back too. */
    reader_leave(self);
    if (status != ZEL_OK) {
        raise_status(status, NULL);
        return -1;
    }
    return 0;
}

/* pread_into(buffer, offset) -> int: fills the caller's buffer from offset, fewer
 * bytes only at the end; the position stays. */
static PyObject *Reader_pread_into(ReaderObject *self, PyObject *args) {
    PyObject *target;
    unsigned long long offset;
    if (!PyArg_ParseTuple(args, "OK:pread_into", &target, &offset)) return NULL;
    Py_buffer out;
    if (PyObject_GetBuffer(target, &out, PyBUF_WRITABLE) < 0) return NULL;
    size_t got = 0;
    const int result = read_at(self, out.buf, (size_t)out.len, offset, &got);
    PyBuffer_Release(&out);
    return result < 0 ? NULL : PyLong_FromSize_t(got);
}

static PyObject *read_bytes(ReaderObject *self, Py_ssize_t n, uint64_t offset) {
    /* read_at makes this check too, but a request for no bytes never gets that far and would
       otherwise succeed on a closed file. */
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed zel file");
        return NULL;
    }
    /* Clamping first keeps the allocation to what can be read: with size 100 and offset 90, a
       request for 50 bytes makes 10. An offset of 120 leaves 0 instead of wrapping, and gives
       empty bytes without a library call. */
    const uint64_t left = offset < self->size ? self->size - offset : 0;
    if (n < 0 || (uint64_t)n > left) n = left > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : (Py_ssize_t)left;
    PyObject *out = PyBytes_FromStringAndSize(NULL, n);
    if (out == NULL) return NULL;
    size_t got = 0;
    if (n > 0 && read_at(self, PyBytes_AS_STRING(out), (size_t)n, offset, &got) < 0) {
        Py_DECREF(out);
        return NULL;
    }
    /* Should the library deliver fewer bytes than asked for, the tail that was never written must
       not reach the caller. */
    if ((Py_ssize_t)got != n && _PyBytes_Resize(&out, (Py_ssize_t)got) < 0) return NULL;
    return out;
}

/* pread(n, offset) -> bytes: up to n bytes from offset, made in place. */
static PyObject *Reader_pread(ReaderObject *self, PyObject *args) {
    Py_ssize_t n;
    unsigned long long offset;
    if (!PyArg_ParseTuple(args, "nK:pread", &n, &offset)) return NULL;
    /* Checked here because read_bytes would take a negative count as a request for the rest. */
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return NULL;
    }
    return read_bytes(self, n, offset);
}

/* The raw file: readinto, read, readall, seek, tell. */
static PyObject *Reader_readinto(ReaderObject *self, PyObject *target) {
    Py_buffer out;
    if (PyObject_GetBuffer(target, &out, PyBUF_WRITABLE) < 0) return NULL;
    size_t got = 0;
    const int result = read_at(self, out.buf, (size_t)out.len, self->position, &got);
    PyBuffer_Release(&out);
    if (result < 0) return NULL;
    /* Moved only after a read that succeeded, and by the bytes it delivered, so a failed read can
       be tried again from the same place. */
    self->position += got;
    return PyLong_FromSize_t(got);
}

/* Takes its arguments as a plain array with a count, as METH_FASTCALL passes them. A missing
   argument and None both leave n at -1, the whole rest. */
static PyObject *Reader_read(ReaderObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Py_ssize_t n = -1;
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "read takes at most one argument");
        return NULL;
    }
    if (nargs == 1 && args[0] != Py_None) {
        n = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (n == -1 && PyErr_Occurred()) return NULL;
    }
    PyObject *out = read_bytes(self, n, self->position);
    if (out != NULL) self->position += (uint64_t)PyBytes_GET_SIZE(out);
    return out;
}

static PyObject *Reader_readall(ReaderObject *self, PyObject *unused) {
    (void)unused;
    PyObject *out = read_bytes(self, -1, self->position);
    if (out != NULL) self->position += (uint64_t)PyBytes_GET_SIZE(out);
    return out;
}

static PyObject *Reader_seek(ReaderObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "seek(offset, whence=0)");
        return NULL;
    }
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed zel file");
        return NULL;
    }
    const long long offset = PyLong_AsLongLong(args[0]);
    if (offset == -1 && PyErr_Occurred()) return NULL;
    const long whence = nargs == 2 ? PyLong_AsLong(args[1]) : 0;
    if (whence == -1 && PyErr_Occurred()) return NULL;
    /* What offset is counted from: with size 100, an offset of -10 and whence 2 give position 90. */
    long long base;
    if (whence == 0)
        base = 0;
    else if (whence == 1)
        base = (long long)self->position;
    else if (whence == 2)
        base = (long long)self->size;
    else {
        PyErr_Format(PyExc_ValueError, "invalid whence (%ld, should be 0, 1 or 2)", whence);
        return NULL;
    }
    /* A sum below zero is refused. For a positive offset the limit is compared by subtraction,
       since adding first could overflow a signed value, which C leaves undefined; a negative
       offset added to a base of 0 or more cannot overflow. */
    if ((offset < 0 && base + offset < 0) || (offset > 0 && base > LLONG_MAX - offset)) {
        PyErr_SetString(PyExc_OSError, "negative seek position");
        return NULL;
    }
    /* There is no upper check against size: a position past the end is allowed, as with ordinary
       files, and read from there returns empty bytes. */
    self->position = (uint64_t)(base + offset);
    return PyLong_FromUnsignedLongLong(self->position);
}

static PyObject *Reader_tell(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (self->closed) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on a closed zel file");
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(self->position);
}

static PyObject *Reader_true(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_TRUE;
}

static PyObject *Reader_false(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_FALSE;
}

/* Nothing waits to be written, but wrappers from io call flush on their raw file, so the method
   has to exist. */
static PyObject *Reader_flush(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyObject *Reader_close(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (!self->closed) {
        /* Set before the count is looked at, and for good: new reads are turned away from here on.
           With reads still running, the last reader_leave closes the reader instead. */
        self->closed = 1;
        if (self->reads == 0) {
            zel_reader_close(self->reader);
            self->reader = NULL;
        }
    }
    Py_RETURN_NONE;
}

static PyObject *Reader_get_size(ReaderObject *self, void *unused) {
    (void)unused;
    return PyLong_FromUnsignedLongLong(self->size);
}

static PyObject *Reader_get_closed(ReaderObject *self, void *unused) {
    (void)unused;
    return PyBool_FromLong(self->closed);
}

static PyObject *Reader_get_name(ReaderObject *self, void *unused) {
    (void)unused;
    Py_INCREF(self->name);
    return self->name;
}

static PyMethodDef Reader_methods[] = {
    {"pread_into", (PyCFunction)Reader_pread_into, METH_VARARGS,
     "pread_into(buffer, offset) -> int: fills buffer from offset; fewer bytes only at the end."},
    {"pread", (PyCFunction)Reader_pread, METH_VARARGS, "pread(n, offset) -> bytes: up to n bytes from offset."},
    {"readinto", (PyCFunction)Reader_readinto, METH_O, "readinto(buffer) -> int: fills buffer from the position."},
    {"read", (PyCFunction)(void (*)(void))Reader_read, METH_FASTCALL, "read(n=-1) -> bytes"},
    {"readall", (PyCFunction)Reader_readall, METH_NOARGS, "readall() -> bytes: the rest of the view."},
    {"seek", (PyCFunction)(void (*)(void))Reader_seek, METH_FASTCALL, "seek(offset, whence=0) -> int"},
    {"tell", (PyCFunction)Reader_tell, METH_NOARGS, "tell() -> int"},
    {"readable", Reader_true, METH_NOARGS, NULL},
    {"seekable", Reader_true, METH_NOARGS, NULL},
    {"writable", Reader_false, METH_NOARGS, NULL},
    {"isatty", Reader_false, METH_NOARGS, NULL},
    {"flush", Reader_flush, METH_NOARGS, NULL},
    {"close", (PyCFunction)Reader_close, METH_NOARGS, "close(): closes the reader's file and wipes its key."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Reader_getset[] = {
    {"size", (getter)Reader_get_size, NULL, "the view's size in bytes", NULL},
    {"closed", (getter)Reader_get_closed, NULL, "whether close() was called", NULL},
    {"name", (getter)Reader_get_name, NULL, "the name given at the open", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject ReaderType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Reader",
    .tp_basicsize = sizeof(ReaderObject),
    .tp_dealloc = (destructor)Reader_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc =
        "Reader(file, key=None, encoding_view=False, name=None)\n\nThe decoded view of an encoded file (a path "
        "or a descriptor, which the reader duplicates), or with encoding_view the encoded view of a plain file. "
        "A raw file for io.BufferedReader, and read at any offset (pread) by any number of threads at once.",
    .tp_methods = Reader_methods,
    .tp_getset = Reader_getset,
    .tp_new = Reader_new,
};

/* ---- batches -------------------------------------------------------------------- */

/* A result kept until the batch has run: the strings copied, since the engine's last
 * only for its call. */
typedef struct {
    zel_batch_result result;
    /* One block for all four texts, so that one free releases them. */
    char *strings;
} KeptResult;

typedef struct {
    PyObject *callback; /* NULL: results are kept and handed back at the end */
    zel_batch *batch;
    PyObject *error_type, *error_value, *error_traceback; /* the first exception it raised */
    KeptResult *kept;
    /* Entries in use and entries allocated in kept; each entry below count has its strings. */
    size_t count, room;
    int out_of_memory;
} BatchWatch;

/* Copies one result with no Python call at all, since it runs without the interpreter lock: memory
   comes from malloc, and a shortage is only noted in out_of_memory for py_run_batch to raise after
   the run. */
static void keep_result(BatchWatch *w, const zel_batch_result *r) {
    if (w->count == w->room) {
        /* Room goes 256, 512, 1024 and so on, so that the copying done by realloc stays in
           proportion to the number of results. */
        const size_t room = w->room ? 2 * w->room : 256;
        KeptResult *more = (KeptResult *)realloc(w->kept, room * sizeof *more);
        /* realloc leaves the old array untouched when it fails, and w->kept still points to it, so
           the results held so far can be freed later. */
        if (more == NULL) {
            w->out_of_memory = 1;
            return;
        }
        w->kept = more;
        w->room = room;
    }
    const char *parts[4] = {r->source, r->destination, r->reason, r->journal_line};
    size_t lengths[4], total = 0;
    /* Each length goes up by one for its terminator: texts of 3, 0, 5 and 2 bytes take 4 + 1 + 6 +
       3 = 14. */
    for (int i = 0; i < 4; ++i) total += (lengths[i] = strlen(parts[i])) + 1;
    char *strings = (char *)malloc(total);
    if (strings == NULL) {
        w->out_of_memory = 1;
        return;
    }
    /* The entry is claimed only now that both allocations have worked, so no entry is ever counted
       without its strings. */
    KeptResult *k = &w->kept[w->count++];
    /* The numbers are right after this copy, but the four pointers still lead to the engine's
       texts until the loop redirects them. */
    k->result = *r;
    k->strings = strings;
    const char **fields[4] = {&k->result.source, &k->result.destination, &k->result.reason, &k->result.journal_line};
    for (int i = 0; i < 4; ++i) {
        memcpy(strings, parts[i], lengths[i] + 1);
        *fields[i] = strings;
        strings += lengths[i] + 1;
    }
}

/* N hands the decoded name over to the dict, and a NULL from a failed decoding makes the whole
   build fail. Paths use the file system's encoding, while reason and journal_line are read as
   UTF-8. */
static PyObject *result_dict(const zel_batch_result *r) {
    return Py_BuildValue("{s:n,s:N,s:N,s:i,s:s,s:K,s:L,s:K,s:s}", "index", (Py_ssize_t)r->index, "source",
                         PyUnicode_DecodeFSDefault(r->source), "output", PyUnicode_DecodeFSDefault(r->destination),
                         "status", r->status, "reason", r->reason, "source_size", (unsigned long long)r->source_size,
                         "source_mtime_ns", (long long)r->source_mtime_ns, "output_size",
                         (unsigned long long)r->output_size, "journal_line", r->journal_line);
}

/* On the batch's own thread, without the interpreter lock. A callback that raises
 * cancels the batch: no further job starts. */
static void batch_result(void *context, const zel_batch_result *result) {
    BatchWatch *w = (BatchWatch *)context;
    if (w->callback == NULL) {
        keep_result(w, result); /* no lock taken while the batch runs */
        return;
    }
    PyGILState_STATE state = PyGILState_Ensure();
    /* Jobs already running may still report after the cancel; their results are dropped here. */
    if (w->error_type == NULL) {
        PyObject *value = result_dict(result);
        PyObject *r = value ? PyObject_CallOneArg(w->callback, value) : NULL;
        Py_XDECREF(value);
        if (r == NULL) {
            PyErr_Fetch(&w->error_type, &w->error_value, &w->error_traceback);
            zel_batch_cancel(w->batch);
        } else
            Py_DECREF(r);
    }
    PyGILState_Release(state);
}

/* run_batch(mode, key, jobs, new_key=None, journal=None, flags=0, threads=0,
 * on_result=None) -> dict: the library's batch engine over (source, destination)
 * pairs; the summary's counts, and with no on_result the results too ("results", in
 * the order they came), gathered without taking the interpreter lock meanwhile. */
static PyObject *py_run_batch(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    static char *names[] = {"mode", "key", "jobs", "new_key", "journal", "flags", "threads", "on_result", NULL};
    int mode;
    PyObject *key_value, *jobs, *new_key_value = Py_None, *journal = Py_None, *on_result = Py_None;
    unsigned flags = 0, threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iOO|OOIIO:run_batch", names, &mode, &key_value, &jobs,
                                     &new_key_value, &journal, &flags, &threads, &on_result))
        return NULL;
    if (on_result != Py_None && !PyCallable_Check(on_result)) {
        PyErr_SetString(PyExc_TypeError, "on_result must be callable or None");
        return NULL;
    }
    uint8_t key[ZEL_KEY_BYTES], new_key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    zel_batch *batch = NULL;
    /* Up to here a failure returns directly. Once the batch exists, failed raises the library's
       status and runs on into done, which releases everything; an exception already set goes
       straight to done. */
    int status = zel_batch_new(mode, key, &batch);
    wipe(key, sizeof key);
    if (status != ZEL_OK) return raise_status(status, "the batch's mode");
    PyObject *result = NULL, *journal_path = NULL, *sequence = NULL;
    if (new_key_value != Py_None) {
        if (call_key(new_key_value, new_key) < 0) goto done;
        status = zel_batch_set_new_key(batch, new_key);
        wipe(new_key, sizeof new_key);
        if (status != ZEL_OK) goto failed;
    }
    if (journal != Py_None) {
        if (!PyUnicode_FSConverter(journal, &journal_path)) goto done;
        if ((status = zel_batch_set_journal(batch, PyBytes_AS_STRING(journal_path))) != ZEL_OK) goto failed;
    }
    if ((status = zel_batch_set_flags(batch, flags)) != ZEL_OK) goto failed;
    if ((status = zel_batch_set_threads(batch, threads)) != ZEL_OK) goto failed;
    /* Takes a list or tuple as it is and collects any other iterable into a list, so a generator
       of jobs works too. The items fetched below are borrowed from it, so it is kept until done. */
    sequence = PySequence_Fast(jobs, "jobs must be a sequence of (source, destination) pairs");
    if (sequence == NULL) goto done;
    /* The size is read afresh in each round, because converting a path can run Python code that
       changes the list. */
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        PyObject *pair = PySequence_Fast_GET_ITEM(sequence, i), *source = NULL, *destination = NULL;
        if (!PyArg_ParseTuple(pair, "O&O&:a job", PyUnicode_FSConverter, &source, PyUnicode_FSConverter,
                              &destination)) {
            Py_XDECREF(source);
            goto done;
        }
        status = zel_batch_add(batch, PyBytes_AS_STRING(source), PyBytes_AS_STRING(destination));
        Py_DECREF(source);
        Py_DECREF(destination);
        if (status != ZEL_OK) goto failed;
    }
    /* Lives in this frame, which outlasts the run, as the callback gets its address as context.
       Its array starts empty and is filled only when no callback was given. */
    BatchWatch watch = {on_result == Py_None ? NULL : on_result, batch, NULL, NULL, NULL, NULL, 0, 0, 0};
    if ((status = zel_batch_set_result_callback(batch, batch_result, &watch)) != ZEL_OK) goto failed;
    zel_batch_summary summary;
    memset(&summary, 0, sizeof summary);
    Py_BEGIN_ALLOW_THREADS
    status = zel_batch_run(batch, &summary);
    Py_END_ALLOW_THREADS
    PyObject *kept = NULL;
    /* The dicts are made only now, with the lock back, and only for a run whose results are
       complete. */
    if (watch.callback == NULL && status == ZEL_OK && !watch.out_of_memory) {
        kept = PyList_New((Py_ssize_t)watch.count);
        for (size_t i = 0; kept != NULL && i < watch.count; ++i) {
            PyObject *item = result_dict(&watch.kept[i].result);
            if (item == NULL)
                Py_CLEAR(kept);
            else
                PyList_SET_ITEM(kept, (Py_ssize_t)i, item);
        }
    }
    /* Freed before any of the ways out below, since from here on only the Python objects are
       needed. */
    for (size_t i = 0; i < watch.count; ++i) free(watch.kept[i].strings);
    free(watch.kept);
    /* Several things may have gone wrong at once. The callback's own exception comes first, as it
       is what caused the cancel; then the library's status, a shortage of memory and a failed
       list. */
    if (watch.error_type != NULL) {
        Py_XDECREF(kept);
        PyErr_Restore(watch.error_type, watch.error_value, watch.error_traceback);
        goto done;
    }
    if (status != ZEL_OK) goto failed;
    if (watch.out_of_memory) {
        PyErr_NoMemory();
        goto done;
    }
    if (watch.callback == NULL && kept == NULL) goto done;
    result = Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "done", (unsigned long long)summary.done, "skipped",
                           (unsigned long long)summary.skipped, "failed", (unsigned long long)summary.failed,
                           "not_files", (unsigned long long)summary.not_files, "not_started",
                           (unsigned long long)summary.not_started, "bytes_in", (unsigned long long)summary.bytes_in,
                           "bytes_out", (unsigned long long)summary.bytes_out);
    /* PyDict_SetItemString adds a reference of its own, so kept is released whether or not it was
       stored. */
    if (result != NULL && kept != NULL && PyDict_SetItemString(result, "results", kept) < 0) Py_CLEAR(result);
    Py_XDECREF(kept);
    goto done;
failed:
    raise_status(status, NULL);
done:
    Py_XDECREF(sequence);
    Py_XDECREF(journal_path);
    zel_batch_free(batch);
    return result;
}

/* check_key_file(path, key) -> int: ZEL_KEY_FITS, ZEL_KEY_PROBABLE or ZEL_KEY_WRONG. */
static PyObject *py_check_key_file(PyObject *m, PyObject *args) {
    (void)m;
    PyObject *path = NULL, *key_value;
    if (!PyArg_ParseTuple(args, "O&O:check_key_file", PyUnicode_FSConverter, &path, &key_value)) return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) {
        Py_DECREF(path);
        return NULL;
    }
    int fit = 0, status;
    const char *p = PyBytes_AS_STRING(path);
    Py_BEGIN_ALLOW_THREADS
    status = zel_check_key(p, key, &fit);
    Py_END_ALLOW_THREADS
    wipe(key, sizeof key);
    Py_DECREF(path);
    if (status != ZEL_OK) return raise_status(status, NULL);
    /* A wrong key is an answer, not an error: it comes back as a number, and only a check that
       could not be made raises. */
    return PyLong_FromLong(fit);
}

/* ---- module ------------------------------------------------------------------- */

/* _bind(errors, coerce_key): errors maps each status to its exception class. */
static PyObject *py_bind(PyObject *m, PyObject *args) {
    (void)m;
    PyObject *errors, *coercer;
    if (!PyArg_ParseTuple(args, "O!O:_bind", &PyDict_Type, &errors, &coercer)) return NULL;
    for (int status = 1; status < 6; ++status) {
        PyObject *code = PyLong_FromLong(status);
        if (code == NULL) return NULL;
        /* Tells a missing key from a failed lookup: NULL with no exception pending means the
           former, and the KeyError is set here. */
        PyObject *type = PyDict_GetItemWithError(errors, code);
        Py_DECREF(code);
        if (type == NULL) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_KeyError, "no error class for status %d", status);
            return NULL;
        }
        Py_INCREF(type);
        /* Py_XSETREF stores the new class before it releases the old one, so a second _bind
           replaces the classes without leaking them, and code run by the release never sees a dead
           pointer. */
        Py_XSETREF(status_errors[status], type);
    }
    Py_INCREF(coercer);
    Py_XSETREF(key_coercer, coercer);
    Py_RETURN_NONE;
}

#ifndef _WIN32
/* ---- walks ---------------------------------------------------------------------- */

typedef struct {
    char *name;
    long long own_mode, mode; /* the entry's and, through a link, its target's; -1: cannot tell */
    unsigned long long size;  /* the target's through a link when following, else the entry's */
} FolderEntry;

/* scan_folder(path, follow) -> list of (name, own_mode, mode, size) or None: a folder's
 * entries in one call, stat-ed with the lock released for the whole folder rather
 * than taken back and forth once a file, which under load costs more than the calls. */
static PyObject *py_scan_folder(PyObject *m, PyObject *args) {
    (void)m;
    PyObject *path = NULL;
    int follow = 0;
    if (!PyArg_ParseTuple(args, "O&p:scan_folder", PyUnicode_FSConverter, &path, &follow)) return NULL;
    FolderEntry *entries = NULL;
    size_t count = 0, room = 0;
    int opened = 0, out_of_memory = 0;
    /* Nothing up to the matching end may create Python objects or raise. The loop therefore works
       with plain C memory and records its troubles in opened and out_of_memory, which are turned
       into a result once the lock is back. */
    Py_BEGIN_ALLOW_THREADS
    DIR *dir = opendir(PyBytes_AS_STRING(path));
    if (dir != NULL) {
        opened = 1;
        /* Stats are made relative to the open folder, so no full path has to be put together for
           each entry, and a rename of the folder meanwhile does not matter. */
        const int fd = dirfd(dir);
        struct dirent *d;
        while (!out_of_memory && (d = readdir(dir)) != NULL) {
            if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
            if (count == room) {
                const size_t more_room = room ? 2 * room : 256;
                FolderEntry *more = (FolderEntry *)realloc(entries, more_room * sizeof *more);
                if (more == NULL) {
                    out_of_memory = 1;
                    break;
                }
                entries = more;
                room = more_room;
            }
            FolderEntry *e = &entries[count];
            /* These stay if the stat fails, for instance when the entry is deleted between readdir
               and here: it is still listed, with both modes at -1 and size 0. */
            e->own_mode = e->mode = -1;
            e->size = 0;
            struct stat st;
            if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e->own_mode = e->mode = (long long)st.st_mode;
                e->size = (unsigned long long)st.st_size;
                if (S_ISLNK(st.st_mode)) {
                    /* own_mode already says that this is a link. mode goes back to unknown until
                       the second stat, which follows the link, has worked, so a dangling link ends
                       with mode -1 and its own size. */
                    e->mode = -1;
                    if (fstatat(fd, d->d_name, &st, 0) == 0) {
                        e->mode = (long long)st.st_mode;
                        if (follow) e->size = (unsigned long long)st.st_size;
                    }
                }
            }
            /* d_name belongs to the folder stream and may be overwritten by the next readdir,
               hence the copy. count goes up only when it worked, so the clean-up frees exactly the
               names that exist. */
            if ((e->name = strdup(d->d_name)) == NULL)
                out_of_memory = 1;
            else
                ++count;
        }
        closedir(dir);
    }
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    PyObject *list = NULL;
    /* A memory shortage raises even when part of the folder was read. A folder that could not be
       opened is None, so the caller can tell it from an empty one, which gives an empty list. */
    if (out_of_memory)
        PyErr_NoMemory();
    else if (!opened)
        list = Py_NewRef(Py_None);
    else if ((list = PyList_New((Py_ssize_t)count)) != NULL) {
        for (size_t i = 0; i < count; ++i) {
            /* On these systems a name that is not valid in the file system's encoding is decoded
               with escapes, so that it can be turned back into the same bytes when the file is
               opened. */
            PyObject *item = Py_BuildValue("(NLLK)", PyUnicode_DecodeFSDefault(entries[i].name), entries[i].own_mode,
                                           entries[i].mode, entries[i].size);
            if (item == NULL) {
                Py_CLEAR(list);
                break;
            }
            PyList_SET_ITEM(list, (Py_ssize_t)i, item);
        }
    }
    for (size_t i = 0; i < count; ++i) free(entries[i].name);
    free(entries);
    return list;
}
#endif

/* A first line followed by -- is taken by Python as the function's signature, which
   inspect.signature and help() show. METH_O passes a single argument with no tuple around it. */
static PyMethodDef module_methods[] = {
    {"encode", (PyCFunction)(void (*)(void))py_encode, METH_VARARGS | METH_KEYWORDS,
     "encode(data, key=None, *, out=None)\n--\n\n"
     "The whole encoding of data (any bytes-like object) as bytes; with out= (a writable buffer) written there\n"
     "and its length returned. key is a zel.Key, 16 hex digits or 8 bytes; None takes the environment settings.\n"
     "RefusedError when data is too large for the format, BufferTooSmallError when out cannot hold the result."},
    {"decode", (PyCFunction)(void (*)(void))py_decode, METH_VARARGS | METH_KEYWORDS,
     "decode(data, key=None, *, out=None)\n--\n\n"
     "The plain bytes of a whole encoding; with out= (a writable buffer) written there and their count\n"
     "returned. RefusedError when data is not a well-formed encoding; a wrong key decodes to wrong bytes\n"
     "without complaint (see check_key)."},
    {"encode_file", (PyCFunction)(void (*)(void))py_encode_file, METH_VARARGS | METH_KEYWORDS,
     "encode_file(src, dst, key=None, progress=None)\n--\n\n"
     "Encodes the file src into dst as the zel program does: dst is flushed to disk before the call\n"
     "returns and removed if the pass fails. progress, if given, is called with the percentage (0 first,\n"
     "100 once dst is on disk), in the calling thread. CannotOpenError, RefusedError, PassFailedError."},
    {"decode_file", (PyCFunction)(void (*)(void))py_decode_file, METH_VARARGS | METH_KEYWORDS,
     "decode_file(src, dst, key=None, progress=None)\n--\n\n"
     "Decodes the encoded file src into dst, as encode_file does the other way."},
    {"encoded_size", py_encoded_size, METH_O,
     "encoded_size(n) -> int: 4 + the body for n plain bytes; 0 when too large."},
    {"decoded_size", py_decoded_size, METH_VARARGS,
     "decoded_size(header, encoded_size) -> int: the plain size, after the shape check."},
    {"encode_blocks", py_encode_blocks, METH_VARARGS,
     "encode_blocks(key, first_block, src, out): whole 8-byte blocks of a body from block first_block; out may be "
     "src."},
    {"decode_blocks", py_decode_blocks, METH_VARARGS,
     "decode_blocks(key, first_block, src, out): as encode_blocks, the other way."},
#ifndef _WIN32
    {"scan_folder", py_scan_folder, METH_VARARGS,
     "scan_folder(path, follow) -> list of (name, own_mode, mode, size), or None when the folder cannot be\n"
     "read: each entry's lstat mode, its mode through a link (-1 when unknown), and its size (the target's\n"
     "when following)."},
#endif
    {"run_batch", (PyCFunction)(void (*)(void))py_run_batch, METH_VARARGS | METH_KEYWORDS,
     "run_batch(mode, key, jobs, new_key=None, journal=None, flags=0, threads=0, on_result=None) -> dict\n\n"
     "The library's batch engine over (source, destination) pairs, with the lock released. on_result(dict) is\n"
     "called for each job settled as it is; with none, the summary's \"results\" lists them all."},
    {"check_key_file", py_check_key_file, METH_VARARGS,
     "check_key_file(path, key) -> int: 0 the key fits, 1 probably (one byte of padding), 2 it does not."},
    {"_bind", py_bind, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in C globals, here the bound error classes and the
   coercer, so it does not support a separate copy for each subinterpreter. */
static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_zel", "The C half of the zel module.", -1, module_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit__zel(void) {
    if (PyType_Ready(&KeyType) < 0 || PyType_Ready(&StreamType) < 0 || PyType_Ready(&ReaderType) < 0) return NULL;
    PyObject *m = PyModule_Create(&module);
    if (m == NULL) return NULL;
    /* PyModule_AddObjectRef takes its own reference instead of stealing one, so the static types'
       counts stay right. The chain stops at the first failure, whose exception the import then
       reports. */
    if (PyModule_AddObjectRef(m, "Key", (PyObject *)&KeyType) < 0 ||
        PyModule_AddObjectRef(m, "Stream", (PyObject *)&StreamType) < 0 ||
        PyModule_AddObjectRef(m, "Reader", (PyObject *)&ReaderType) < 0 ||
        PyModule_AddStringConstant(m, "library_version", zel_version()) < 0 ||
        PyModule_AddIntConstant(m, "MAX_PLAIN_SIZE", (long)ZEL_MAX_PLAIN_SIZE) < 0 ||
        PyModule_AddIntConstant(m, "HEADER_BYTES", ZEL_HEADER_BYTES) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
