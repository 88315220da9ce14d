/* zel._zel.Journal: the library's batch journal (zel_journal_*), for a batch whose
 * jobs run elsewhere (zel.dask's client): the file, first line and rules zelkit and
 * zel_batch_run keep, read and written by the one reader and writer they use. */
#include "zel_module.h"

#include <pythread.h>

/* Wraps a library journal handle as a Python object that several threads may call. Journal_new
   turns the Python arguments into C strings and key bytes and opens the handle; the later calls on
   names turn them into file-system bytes, take the object's lock through journal_enter, call the
   library and release the lock before they build their answer. A NULL handle marks a closed
   journal, and close sets it under that lock. claim and record hand lines to the library, which
   commit has it write. py_journal_entry_line needs no open journal and shares only the parsing of
   the fields with record. */
typedef struct {
    PyObject_HEAD zel_journal *journal;
    PyThread_type_lock lock;
} JournalObject;

/* A journal's name or a path, as the file system holds it. */
static int as_name(PyObject *value, PyObject **bytes) { return PyUnicode_FSConverter(value, bytes); }

/* The handle is opened first and the Python object made last, so an exit before the open has only
   key copies to wipe, and only a failure after it has a journal to close. */
static PyObject *Journal_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"path", "mode", "key", "new_key", "options", "resume", NULL};
    PyObject *path_value, *key_value, *new_key_value = Py_None, *path = NULL;
    int mode, resume = 0;
    const char *options = "";
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiO|Ozp:Journal", names, &path_value, &mode, &key_value,
                                     &new_key_value, &options, &resume))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES], new_key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    /* The first key already lies on this stack, so a bad second one must wipe it before leaving.
       call_key has set the exception. */
    if (new_key_value != Py_None && call_key(new_key_value, new_key) < 0) {
        wipe(key, sizeof key);
        return NULL;
    }
    if (!as_name(path_value, &path)) {
        wipe(key, sizeof key);
        wipe(new_key, sizeof new_key);
        return NULL;
    }
    zel_journal *journal = NULL;
    const char *p = PyBytes_AS_STRING(path);
    const uint8_t *new_key_bytes = new_key_value != Py_None ? new_key : NULL;
    /* None gives a NULL pointer under the z format; it is replaced so that the library gets a
       string in either case. */
    const char *text = options != NULL ? options : "";
    int status;
    /* Other Python threads run while the library works on the file. What the call reads stays
       alive meanwhile: path owns the bytes behind p, the arguments hold the options text, and the
       keys are on this stack. */
    Py_BEGIN_ALLOW_THREADS
    status = zel_journal_open(p, mode, key, new_key_bytes, text, resume ? ZEL_BATCH_RESUME : 0, &journal);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    /* Wiped before status is looked at, so that success and failure both pass here; new_key is
       wiped even when none was given. */
    wipe(key, sizeof key);
    wipe(new_key, sizeof new_key);
    if (status != ZEL_OK) return raise_batch_setup(status, path_value);
    JournalObject *self = (JournalObject *)type->tp_alloc(type, 0);
    /* tp_alloc fills the object with zeros, so self->journal is still NULL here and the dealloc
       that Py_XDECREF runs does not get the handle closed just above. That is why the handle is
       stored only once the lock exists. A failed tp_alloc has set its own exception, a failed lock
       has not. */
    if (self == NULL || (self->lock = PyThread_allocate_lock()) == NULL) {
        zel_journal_close(journal, 0);
        Py_XDECREF(self);
        return self == NULL ? NULL : PyErr_NoMemory();
    }
    self->journal = journal;
    return (PyObject *)self;
}

/* Takes no lock: the last reference is gone, so no method can be running on the object. A handle
   still open is closed with 0, so dropping the object does not count as finishing the batch. */
static void Journal_dealloc(JournalObject *self) {
    zel_journal_close(self->journal, 0);
    if (self->lock != NULL) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* The journal's lock for a call on it: 0 with the lock held, or -1 once closed. */
static int journal_enter(JournalObject *self) {
    ACQUIRE_LOCK(self->lock);
    /* On -1 the lock has already been released and ValueError set, so the caller must neither
       release it again nor touch the handle. */
    return refuse_closed_locked(self->lock, self->journal == NULL, "the journal is closed");
}

static PyObject *Journal_done(JournalObject *self, PyObject *args) {
    PyObject *source = NULL, *output = NULL;
    if (!PyArg_ParseTuple(args, "O&O&:done", as_name, &source, as_name, &output)) {
        /* When output is refused after source was converted, PyArg_ParseTuple calls the converter
           once more with NULL, which drops source and clears the pointer. as_name must go on
           returning PyUnicode_FSConverter's own result for that to happen. */
        Py_XDECREF(source);
        return NULL;
    }
    PyObject *result = NULL;
    if (journal_enter(self) == 0) {
        /* Filled on this stack, so the tuple can be built after the lock is released; it is read
           only when done is nonzero. */
        zel_journal_stamp stamp;
        const int done = zel_journal_done(self->journal, PyBytes_AS_STRING(source), PyBytes_AS_STRING(output), &stamp);
        PyThread_release_lock(self->lock);
        if (done)
            result = Py_BuildValue("(KLK)", (unsigned long long)stamp.source_size, (long long)stamp.source_mtime_ns,
                                   (unsigned long long)stamp.output_size);
        else
            result = Py_NewRef(Py_None);
    }
    Py_DECREF(source);
    Py_DECREF(output);
    return result;
}

/* Registered with METH_O, so arg is the name itself and not a tuple. On a closed journal result
   stays NULL, with the exception set by journal_enter. */
static PyObject *Journal_claimed(JournalObject *self, PyObject *arg) {
    PyObject *output = NULL;
    if (!as_name(arg, &output)) return NULL;
    PyObject *result = NULL;
    if (journal_enter(self) == 0) {
        const int claimed = zel_journal_claimed(self->journal, PyBytes_AS_STRING(output));
        PyThread_release_lock(self->lock);
        result = PyBool_FromLong(claimed);
    }
    Py_DECREF(output);
    return result;
}

static PyObject *Journal_claim(JournalObject *self, PyObject *arg) {
    PyObject *output = NULL;
    if (!as_name(arg, &output)) return NULL;
    int status = ZEL_OK;
    const int closed = journal_enter(self);
    if (closed == 0) {
        status = zel_journal_claim(self->journal, PyBytes_AS_STRING(output));
        PyThread_release_lock(self->lock);
    }
    /* Dropped before closed is tested, so that both outcomes release the name. */
    Py_DECREF(output);
    if (closed < 0) return NULL;
    return status == ZEL_OK ? Py_NewRef(Py_None) : raise_status(status, NULL);
}

/* The fields of a done or failed line: (done, source, size, mtime-ns, output, size,
 * reason), the names as bytes in the caller's two objects. */
typedef struct {
    int done;
    /* Owned by the caller once entry_fields has returned 0; after -1 there is nothing to drop. */
    PyObject *source, *output;
    unsigned long long source_size, output_size;
    long long source_mtime_ns;
    /* Borrowed from the argument tuple, so valid only while that lives; NULL when the caller
       passed None. */
    const char *reason;
} EntryFields;

static int entry_fields(PyObject *args, const char *what, EntryFields *f) {
    f->source = f->output = NULL;
    f->reason = "";
    char format[32];
    /* The name after the colon is the one Python shows in argument errors. The longest passed
       here, journal_entry_line, makes 11 + 18 characters and the end mark, 30 of the 32 bytes; a
       longer name needs a larger buffer, or it is cut short. */
    PyOS_snprintf(format, sizeof format, "pO&KLO&K|z:%s", what);
    if (PyArg_ParseTuple(args, format, &f->done, as_name, &f->source, &f->source_size, &f->source_mtime_ns, as_name,
                         &f->output, &f->output_size, &f->reason))
        return 0;
    Py_XDECREF(f->source);
    Py_XDECREF(f->output);
    return -1;
}

static PyObject *Journal_record(JournalObject *self, PyObject *args) {
    EntryFields f;
    if (entry_fields(args, "record", &f) < 0) return NULL;
    int status = ZEL_OK;
    const int closed = journal_enter(self);
    if (closed == 0) {
        status =
            zel_journal_record(self->journal, f.done, PyBytes_AS_STRING(f.source), f.source_size, f.source_mtime_ns,
                               PyBytes_AS_STRING(f.output), f.output_size, f.reason != NULL ? f.reason : "");
        PyThread_release_lock(self->lock);
    }
    Py_DECREF(f.source);
    Py_DECREF(f.output);
    if (closed < 0) return NULL;
    return status == ZEL_OK ? Py_NewRef(Py_None) : raise_status(status, NULL);
}

static PyObject *Journal_commit(JournalObject *self, PyObject *unused) {
    (void)unused;
    int status = ZEL_OK;
    const int closed = journal_enter(self);
    if (closed == 0) {
        /* The journal's lock stays held while the interpreter lock is let go, so no other thread
           can add a line or close the handle during the write. */
        Py_BEGIN_ALLOW_THREADS
        status = zel_journal_commit(self->journal);
        Py_END_ALLOW_THREADS
        PyThread_release_lock(self->lock);
    }
    if (closed < 0) return NULL;
    return status == ZEL_OK ? Py_NewRef(Py_None) : raise_status(status, NULL);
}

static PyObject *Journal_close(JournalObject *self, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"finished", NULL};
    int finished = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|p:close", names, &finished)) return NULL;
    /* Does not go through journal_enter, so closing a closed journal does not raise the ValueError
       the other methods give. */
    ACQUIRE_LOCK(self->lock);
    zel_journal *journal = self->journal;
    /* Cleared under the lock, which is kept until the library has closed the handle; a call that
       waited for it then finds NULL and is refused. */
    self->journal = NULL;
    Py_BEGIN_ALLOW_THREADS
    zel_journal_close(journal, finished);
    Py_END_ALLOW_THREADS
    PyThread_release_lock(self->lock);
    Py_RETURN_NONE;
}

/* journal_entry_line(done, source, size, mtime_ns, output, size, reason="") -> str */
PyObject *py_journal_entry_line(PyObject *m, PyObject *args) {
    (void)m;
    EntryFields f;
    if (entry_fields(args, "journal_entry_line", &f) < 0) return NULL;
    const char *source = PyBytes_AS_STRING(f.source), *output = PyBytes_AS_STRING(f.output);
    const char *reason = f.reason != NULL ? f.reason : "";
    /* With no buffer the library only gives the line's length, without the end mark. The second
       call must get the very same fields, since its buffer is sized from this answer. */
    const size_t length = zel_journal_entry_line(NULL, 0, f.done, source, f.source_size, f.source_mtime_ns, output,
                                                 f.output_size, reason);
    PyObject *result = NULL;
    char *line = PyMem_Malloc(length + 1);
    if (line == NULL) {
        PyErr_NoMemory();
    } else {
        zel_journal_entry_line(line, length + 1, f.done, source, f.source_size, f.source_mtime_ns, output,
                               f.output_size, reason);
        /* The names came in as file-system bytes and go back by the same encoding, so on POSIX
           systems a name that is not valid text survives as surrogates and raises no error. */
        result = PyUnicode_DecodeFSDefaultAndSize(line, (Py_ssize_t)length);
        PyMem_Free(line);
    }
    Py_DECREF(f.source);
    Py_DECREF(f.output);
    return result;
}

static PyMethodDef Journal_methods[] = {
    {"done", (PyCFunction)Journal_done, METH_VARARGS,
     "done(source_name, output_name) -> (source_size, source_mtime_ns, output_size) or None: the stamps of the "
     "journal's last word about the pair when it is done."},
    {"claimed", (PyCFunction)Journal_claimed, METH_O, "claimed(output_name) -> bool: whether the batch claimed it."},
    {"claim", (PyCFunction)Journal_claim, METH_O, "claim(output_name): a claim line, kept until commit()."},
    {"record", (PyCFunction)Journal_record, METH_VARARGS,
     "record(done, source_name, source_size, source_mtime_ns, output_name, output_size, reason=''): a done or "
     "failed line, kept until commit()."},
    {"commit", (PyCFunction)Journal_commit, METH_NOARGS,
     "commit(): the lines kept since the last commit written and made durable."},
    {"close", (PyCFunction)(void (*)(void))Journal_close, METH_VARARGS | METH_KEYWORDS,
     "close(finished=False): closed; finished (nothing left to resume), the journal is removed."},
    {NULL, NULL, 0, NULL},
};

/* There is no tp_init, so Journal_new does all the opening and a second __init__ cannot replace
   the handle. Without Py_TPFLAGS_BASETYPE Python code cannot subclass it. */
PyTypeObject JournalType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Journal",
    .tp_basicsize = sizeof(JournalObject),
    .tp_dealloc = (destructor)Journal_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc =
        "Journal(path, mode, key, new_key=None, options='', resume=False)\n\nThe library's batch journal for a "
        "batch of mode (0 encode, 1 decode, 2 rekey): with resume read, another batch's refused; without, "
        "continued when its first line is this batch's, else started again.",
    .tp_methods = Journal_methods,
    .tp_new = Journal_new,
};
