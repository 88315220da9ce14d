/* zel._zel.Reader: the decoded view of an encoded file (or the encoded view of a
 * plain one), read at any offset, and the raw file under zel.open's reader. */
#include "zel_module.h"

#include <limits.h>

/* A reader is also a raw file (readinto, seek, tell, ...) for io.BufferedReader, its
 * position the only state it keeps, behind the reader's own lock: the reads that move
 * it are served one at a time, as a file's are. Positioned reads (pread) may come from
 * several threads at once, each without the interpreter lock; close waits for none of
 * them: the last read to end frees a reader closed meanwhile. The count changes only
 * under the interpreter lock. */
typedef struct {
    PyObject_HEAD zel_reader *reader;
    uint64_t size;
    uint64_t position;
    PyThread_type_lock position_lock;
    int reads;
    int closed;
    PyObject *name;
} ReaderObject;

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
    if (status != ZEL_OK) return raise_failure(status, name != Py_None ? name : file, NULL, NULL);
    ReaderObject *self = (ReaderObject *)type->tp_alloc(type, 0);
    if (self != NULL && (self->position_lock = PyThread_allocate_lock()) == NULL) {
        Py_CLEAR(self);
        PyErr_NoMemory();
    }
    if (self == NULL) {
        zel_reader_close(reader);
        return NULL;
    }
    self->reader = reader;
    self->size = zel_reader_size(reader);
    Py_INCREF(name);
    self->name = name;
    return (PyObject *)self;
}

static void Reader_dealloc(ReaderObject *self) {
    zel_reader_close(self->reader);
    if (self->position_lock != NULL) PyThread_free_lock(self->position_lock);
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* A closed reader refuses a call with ValueError, as a closed Python file does: 1 then,
 * else 0. */
static int refused_closed(const ReaderObject *self) {
    if (!self->closed) return 0;
    PyErr_SetString(PyExc_ValueError, "I/O operation on a closed zel file");
    return 1;
}

static zel_reader *reader_enter(ReaderObject *self) {
    if (refused_closed(self)) return NULL;
    ++self->reads;
    return self->reader;
}

static void reader_leave(ReaderObject *self) {
    if (--self->reads == 0 && self->closed) {
        zel_reader_close(self->reader);
        self->reader = NULL;
    }
}

static int read_at(ReaderObject *self, void *out, size_t n, uint64_t offset, size_t *got) {
    zel_reader *reader = reader_enter(self);
    if (reader == NULL) return -1;
    int status;
    /* The library spreads a long read over its threads itself. */
    RUN_UNLOCKED(n, status = zel_reader_pread(reader, out, n, offset, got));
    reader_leave(self);
    if (status != ZEL_OK) {
        raise_status(status, NULL);
        return -1;
    }
    return 0;
}

/* An offset as os.pread takes one: an integer, OverflowError past the largest file
 * offset (never taken modulo 2**64), ValueError below 0. */
static int offset_from(PyObject *value, uint64_t *offset) {
    PyObject *index = PyNumber_Index(value);
    if (index == NULL) return -1;
    const long long n = PyLong_AsLongLong(index);
    const int negative = n < 0 && !PyErr_Occurred();
    Py_DECREF(index);
    if (n == -1 && PyErr_Occurred()) return -1;
    if (negative) {
        PyErr_SetString(PyExc_ValueError, "negative offset");
        return -1;
    }
    *offset = (uint64_t)n;
    return 0;
}

/* pread_into(buffer, offset) -> int: fills the caller's buffer from offset, fewer
 * bytes only at the end; the position stays. */
static PyObject *Reader_pread_into(ReaderObject *self, PyObject *args) {
    PyObject *target, *offset_value;
    uint64_t offset;
    if (!PyArg_ParseTuple(args, "OO:pread_into", &target, &offset_value) || offset_from(offset_value, &offset) < 0)
        return NULL;
    Py_buffer out;
    if (PyObject_GetBuffer(target, &out, PyBUF_WRITABLE) < 0) return NULL;
    size_t got = 0;
    const int result = read_at(self, out.buf, (size_t)out.len, offset, &got);
    PyBuffer_Release(&out);
    return result < 0 ? NULL : PyLong_FromSize_t(got);
}

static PyObject *read_bytes(ReaderObject *self, Py_ssize_t n, uint64_t offset) {
    if (refused_closed(self)) return NULL;
    const uint64_t left = offset < self->size ? self->size - offset : 0;
    if (n < 0 || (uint64_t)n > left) n = left > PY_SSIZE_T_MAX ? PY_SSIZE_T_MAX : (Py_ssize_t)left;
    PyObject *out = new_result_bytes(n);
    if (out == NULL) return NULL;
    size_t got = 0;
    if (n > 0 && read_at(self, PyBytes_AS_STRING(out), (size_t)n, offset, &got) < 0) {
        Py_DECREF(out);
        return NULL;
    }
    if ((Py_ssize_t)got != n && _PyBytes_Resize(&out, (Py_ssize_t)got) < 0) return NULL;
    return out;
}

/* pread(n, offset) -> bytes: up to n bytes from offset, made in place. */
static PyObject *Reader_pread(ReaderObject *self, PyObject *args) {
    Py_ssize_t n;
    PyObject *offset_value;
    uint64_t offset;
    if (!PyArg_ParseTuple(args, "nO:pread", &n, &offset_value) || offset_from(offset_value, &offset) < 0) return NULL;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "negative count");
        return NULL;
    }
    return read_bytes(self, n, offset);
}

/* Up to n bytes (all the rest when n < 0) from the position, which they move; the
 * position's lock held throughout, so that reads from several threads take a stretch
 * each. */
static PyObject *read_on(ReaderObject *self, Py_ssize_t n) {
    ACQUIRE_LOCK(self->position_lock);
    PyObject *out = read_bytes(self, n, self->position);
    if (out != NULL) self->position += (uint64_t)PyBytes_GET_SIZE(out);
    PyThread_release_lock(self->position_lock);
    return out;
}

/* The raw file: readinto, read, readall, seek, tell. */
static PyObject *Reader_readinto(ReaderObject *self, PyObject *target) {
    Py_buffer out;
    if (PyObject_GetBuffer(target, &out, PyBUF_WRITABLE) < 0) return NULL;
    size_t got = 0;
    ACQUIRE_LOCK(self->position_lock);
    const int result = read_at(self, out.buf, (size_t)out.len, self->position, &got);
    if (result == 0) self->position += got;
    PyThread_release_lock(self->position_lock);
    PyBuffer_Release(&out);
    if (result < 0) return NULL;
    return PyLong_FromSize_t(got);
}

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
    return read_on(self, n);
}

static PyObject *Reader_readall(ReaderObject *self, PyObject *unused) {
    (void)unused;
    return read_on(self, -1);
}

static PyObject *Reader_seek(ReaderObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "seek(offset, whence=0)");
        return NULL;
    }
    if (refused_closed(self)) return NULL;
    const long long offset = PyLong_AsLongLong(args[0]);
    if (offset == -1 && PyErr_Occurred()) return NULL;
    const long whence = nargs == 2 ? PyLong_AsLong(args[1]) : 0;
    if (whence == -1 && PyErr_Occurred()) return NULL;
    if (whence < 0 || whence > 2) {
        PyErr_Format(PyExc_ValueError, "invalid whence (%ld, should be 0, 1 or 2)", whence);
        return NULL;
    }
    /* After a read under way, which moves the position when it ends. */
    ACQUIRE_LOCK(self->position_lock);
    const long long base = whence == 0 ? 0 : whence == 1 ? (long long)self->position : (long long)self->size;
    const int bad = (offset < 0 && base + offset < 0) || (offset > 0 && base > LLONG_MAX - offset);
    if (!bad) self->position = (uint64_t)(base + offset);
    PyThread_release_lock(self->position_lock);
    if (bad) {
        PyErr_SetString(PyExc_OSError, "negative seek position");
        return NULL;
    }
    return PyLong_FromUnsignedLongLong((uint64_t)(base + offset));
}

static PyObject *Reader_tell(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (refused_closed(self)) return NULL;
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

static PyObject *Reader_flush(PyObject *self, PyObject *unused) {
    (void)self;
    (void)unused;
    Py_RETURN_NONE;
}

static PyObject *Reader_close(ReaderObject *self, PyObject *unused) {
    (void)unused;
    if (!self->closed) {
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

PyTypeObject ReaderType = {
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
