/* zel._zel.Output: a file zel.open writes, made by the library's output rules (a new
 * or replaceable file named only at keep(), after a flush to disk; a file behind a
 * link or with other names written in place; a FIFO or device written as a stream,
 * never replaced), so that the writer and the file calls treat a target alike. */
#include "zel_module.h"

typedef struct {
    PyObject_HEAD zel_output *output;
    int regular;
    PyThread_type_lock lock;
} OutputObject;

static PyObject *Output_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"path", NULL};
    PyObject *name, *path = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Output", names, &name)) return NULL;
    if (!PyUnicode_FSConverter(name, &path)) return NULL;
    OutputObject *self = (OutputObject *)type->tp_alloc(type, 0);
    if (self != NULL && (self->lock = PyThread_allocate_lock()) == NULL) {
        Py_CLEAR(self);
        PyErr_NoMemory();
    }
    if (self == NULL) {
        Py_DECREF(path);
        return NULL;
    }
    int status;
    zel_output *output = NULL;
    const char *p = PyBytes_AS_STRING(path);
    /* A FIFO's open waits for its reader. */
    Py_BEGIN_ALLOW_THREADS
    status = zel_output_open(p, &output);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    if (status != ZEL_OK) {
        Py_DECREF(self);
        return raise_failure(status, NULL, name, NULL);
    }
    self->output = output;
    self->regular = zel_output_is_regular(output);
    return (PyObject *)self;
}

static void Output_dealloc(OutputObject *self) {
    /* Never kept: nothing is named. */
    zel_output_discard(self->output);
    if (self->lock != NULL) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* Takes the lock; NULL with ValueError once kept or discarded. */
static zel_output *output_enter(OutputObject *self) {
    ACQUIRE_LOCK(self->lock);
    if (refuse_closed_locked(self->lock, self->output == NULL, "the output is already kept or discarded") < 0)
        return NULL;
    return self->output;
}

static PyObject *Output_fileno(OutputObject *self, PyObject *unused) {
    (void)unused;
    zel_output *output = output_enter(self);
    if (output == NULL) return NULL;
    const intptr_t handle = zel_output_handle(output);
    PyThread_release_lock(self->lock);
    return PyLong_FromSsize_t((Py_ssize_t)handle);
}

static PyObject *Output_keep(OutputObject *self, PyObject *name) {
    zel_output *output = output_enter(self);
    if (output == NULL) return NULL;
    int status;
    self->output = NULL; /* gone whatever the keep gives */
    Py_BEGIN_ALLOW_THREADS
    status = zel_output_keep(output);
    Py_END_ALLOW_THREADS
    PyThread_release_lock(self->lock);
    if (status != ZEL_OK) return raise_failure(status, NULL, name, NULL);
    Py_RETURN_NONE;
}

static PyObject *Output_discard(OutputObject *self, PyObject *unused) {
    (void)unused;
    ACQUIRE_LOCK(self->lock);
    zel_output *output = self->output;
    self->output = NULL;
    Py_BEGIN_ALLOW_THREADS
    zel_output_discard(output);
    Py_END_ALLOW_THREADS
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

static PyObject *Output_get_regular(OutputObject *self, void *unused) {
    (void)unused;
    return PyBool_FromLong(self->regular);
}

static PyMethodDef Output_methods[] = {
    {"fileno", (PyCFunction)Output_fileno, METH_NOARGS, "fileno() -> int: the descriptor to write, the output's own."},
    {"keep", (PyCFunction)Output_keep, METH_O,
     "keep(name): the data durable and named; the output is gone afterwards, kept or not. name goes into an error."},
    {"discard", (PyCFunction)Output_discard, METH_NOARGS,
     "discard(): no name leads to the data (an output written in place is emptied); safe to call twice."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef Output_getset[] = {
    {"regular", (getter)Output_get_regular, NULL, "a regular file, which can seek (else a FIFO or a device)", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

PyTypeObject OutputType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Output",
    .tp_basicsize = sizeof(OutputObject),
    .tp_dealloc = (destructor)Output_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Output(path)\n\nA file to write by the output rules of the file calls; nothing is named before keep().",
    .tp_methods = Output_methods,
    .tp_getset = Output_getset,
    .tp_new = Output_new,
};
