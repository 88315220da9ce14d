/* zel._zel.Stream: the library's encoder and decoder fed in pieces, in order. */
#include "zel_module.h"

typedef struct {
    PyObject_HEAD zel_stream *stream;
    int busy; /* a call is under way without the lock: refuse a second one */
} StreamObject;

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
    PyObject *out = PyBytes_FromStringAndSize(NULL, in.len + 12);
    if (out == NULL) {
        PyBuffer_Release(&in);
        return NULL;
    }
    size_t size = 0;
    int status;
    self->busy = 1;
    RUN_UNLOCKED(in.len, status = zel_stream_update(self->stream, in.buf, (size_t)in.len, PyBytes_AS_STRING(out),
                                                    (size_t)in.len + 12, &size));
    self->busy = 0;
    PyBuffer_Release(&in);
    if (status != ZEL_OK) {
        Py_DECREF(out);
        return raise_status(status, NULL);
    }
    if (_PyBytes_Resize(&out, (Py_ssize_t)size) < 0) return NULL;
    return out;
}

/* finish() -> bytes: the encoder's last block; the decoder's check that it saw all. */
static PyObject *Stream_finish(StreamObject *self, PyObject *unused) {
    (void)unused;
    if (!stream_ready(self)) return NULL;
    char out[16];
    size_t size = 0;
    const int status = zel_stream_finish(self->stream, out, sizeof out, &size);
    if (status != ZEL_OK) return raise_status(status, NULL);
    return PyBytes_FromStringAndSize(out, (Py_ssize_t)size);
}

static PyObject *Stream_close(StreamObject *self, PyObject *unused) {
    (void)unused;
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
