/* zel._zel.Stream: the library's encoder and decoder fed in pieces, in order. One
 * stream serves one thread at a time, so each has its own lock, as CPython's bz2 and
 * zlib objects have: calls from several threads are served one after another. */
#include "zel_module.h"

/* Wraps one library coder as a Python object. The constructor picks the direction once, and from
   then on update and finish run the same way for both. Each takes the object's lock through
   stream_enter, calls the library, lets the lock go and only then turns a bad status into an
   exception. Pieces go through update in order, then finish ends the run. A NULL stream marks the
   object as closed, and close and deallocation both free the handle. */
typedef struct {
    PyObject_HEAD zel_stream *stream;
    PyThread_type_lock lock;
} StreamObject;

static PyObject *Stream_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"key", "plain_size", NULL};
    PyObject *key_value;
    PyObject *size_value = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:Stream", names, &key_value, &size_value)) return NULL;
    unsigned long long n = 0;
    if (size_value != Py_None) {
        n = PyLong_AsUnsignedLongLong(size_value);
        /* The largest 64-bit value is also what a failed conversion returns, so only a pending
           exception tells the two apart. */
        if (n == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    }
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    StreamObject *self = (StreamObject *)type->tp_alloc(type, 0);
    int status = ZEL_OK;
    /* tp_alloc zeroes the object, so Stream_dealloc can run on one half made: it finds a NULL lock
       and skips it. */
    if (self != NULL && (self->lock = PyThread_allocate_lock()) == NULL) {
        Py_CLEAR(self);
        PyErr_NoMemory();
    }
    /* The test is on None, not on n: a plain_size of 0 still makes an encoder, of an empty input. */
    if (self != NULL)
        status = size_value == Py_None ? zel_decoder_new(key, &self->stream) : zel_encoder_new(key, n, &self->stream);
    /* Wiped before the status is looked at, so failure paths leave no key on the stack either. */
    wipe(key, sizeof key);
    if (self != NULL && status != ZEL_OK) {
        Py_CLEAR(self);
        return raise_status(status, NULL);
    }
    return (PyObject *)self;
}

static void Stream_dealloc(StreamObject *self) {
    zel_stream_free(self->stream);
    if (self->lock != NULL) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Takes the stream's lock, or NULL with ValueError once it is closed; the caller
 * releases it. */
static zel_stream *stream_enter(StreamObject *self) {
    ACQUIRE_LOCK(self->lock);
    if (refuse_closed_locked(self->lock, self->stream == NULL, "the stream is closed") < 0) return NULL;
    return self->stream;
}

/* update(data) -> bytes: what the piece completes. */
static PyObject *Stream_update(StreamObject *self, PyObject *arg) {
    Py_buffer in;
    if (PyObject_GetBuffer(arg, &in, PyBUF_SIMPLE) < 0) return NULL;
    /* Allocated before the lock is taken, so running out of memory has no lock to release. The
       capacity passed to zel_stream_update repeats this sum; change both together. */
    PyObject *out = PyBytes_FromStringAndSize(NULL, in.len + 12);
    if (out == NULL) {
        PyBuffer_Release(&in);
        return NULL;
    }
    zel_stream *stream = stream_enter(self);
    if (stream == NULL) {
        Py_DECREF(out);
        PyBuffer_Release(&in);
        return NULL;
    }
    size_t size = 0;
    int status;
    /* A piece of 131071 bytes keeps the interpreter lock, one of 131072 lets it go. The stream's
       own lock stays held either way, so a close from another thread cannot free the stream
       meanwhile. */
    RUN_UNLOCKED(in.len, status = zel_stream_update(stream, in.buf, (size_t)in.len, PyBytes_AS_STRING(out),
                                                    (size_t)in.len + 12, &size));
    PyThread_release_lock(self->lock);
    PyBuffer_Release(&in);
    if (status != ZEL_OK) {
        Py_DECREF(out);
        return raise_status(status, NULL);
    }
    /* On failure _PyBytes_Resize has already released the object and set out to NULL, so no DECREF
       belongs here. */
    if (_PyBytes_Resize(&out, (Py_ssize_t)size) < 0) return NULL;
    return out;
}

/* finish() -> bytes: the encoder's last block; the decoder's check that it saw all. */
static PyObject *Stream_finish(StreamObject *self, PyObject *unused) {
    (void)unused;
    zel_stream *stream = stream_enter(self);
    if (stream == NULL) return NULL;
    char out[16];
    size_t size = 0;
    /* The handle stays in place afterwards; only close or deallocation frees it. */
    const int status = zel_stream_finish(stream, out, sizeof out, &size);
    PyThread_release_lock(self->lock);
    if (status != ZEL_OK) return raise_status(status, NULL);
    return PyBytes_FromStringAndSize(out, (Py_ssize_t)size);
}

static PyObject *Stream_close(StreamObject *self, PyObject *unused) {
    (void)unused;
    /* Waits for an update under way. Clearing the pointer before the release makes the next
       stream_enter refuse. */
    ACQUIRE_LOCK(self->lock);
    zel_stream_free(self->stream);
    self->stream = NULL;
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

static PyMethodDef Stream_methods[] = {
    {"update", (PyCFunction)Stream_update, METH_O, "update(data) -> bytes: what this piece completes."},
    {"finish", (PyCFunction)Stream_finish, METH_NOARGS,
     "finish() -> bytes: the end of the encoding (encoder), or the check that the encoding was whole (decoder)."},
    {"close", (PyCFunction)Stream_close, METH_NOARGS, "close(): wipe and free the stream."},
    {NULL, NULL, 0, NULL},
};

/* Without Py_TPFLAGS_BASETYPE, Python code cannot subclass it. */
PyTypeObject StreamType = {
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
