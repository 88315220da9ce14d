/* run_batch: the library's batch engine over (source, destination) pairs. */
#include "zel_module.h"

#include <stdlib.h>
#include <string.h>

/* A result kept until the batch has run: the strings copied, since the engine's last
 * only for its call. */
typedef struct {
    zel_batch_result result;
    char *strings;
} KeptResult;

typedef struct {
    Callback watcher; /* its callable NULL: results are kept and handed back at the end */
    zel_batch *batch;
    KeptResult *kept;
    size_t count, room;
    int out_of_memory;
} BatchWatch;

static void keep_result(BatchWatch *w, const zel_batch_result *r) {
    if (w->count == w->room) {
        const size_t room = w->room ? 2 * w->room : 256;
        KeptResult *more = (KeptResult *)realloc(w->kept, room * sizeof *more);
        if (more == NULL) {
            w->out_of_memory = 1;
            return;
        }
        w->kept = more;
        w->room = room;
    }
    const char *parts[4] = {r->source, r->destination, r->reason, r->journal_line};
    size_t lengths[4], total = 0;
    for (int i = 0; i < 4; ++i) total += (lengths[i] = strlen(parts[i])) + 1;
    char *strings = (char *)malloc(total);
    if (strings == NULL) {
        w->out_of_memory = 1;
        return;
    }
    KeptResult *k = &w->kept[w->count++];
    k->result = *r;
    k->strings = strings;
    const char **fields[4] = {&k->result.source, &k->result.destination, &k->result.reason, &k->result.journal_line};
    for (int i = 0; i < 4; ++i) {
        memcpy(strings, parts[i], lengths[i] + 1);
        *fields[i] = strings;
        strings += lengths[i] + 1;
    }
}

/* Text of the engine: a name's bytes as os gives them (surrogateescape), so that every
 * name the file system holds comes back whole and goes back out as the same bytes. */
static PyObject *engine_text(const char *text) {
    return PyUnicode_DecodeUTF8(text, (Py_ssize_t)strlen(text), "surrogateescape");
}

static PyObject *result_dict(const void *result) {
    const zel_batch_result *r = (const zel_batch_result *)result;
    return Py_BuildValue("{s:n,s:N,s:N,s:i,s:N,s:K,s:L,s:K,s:N}", "index", (Py_ssize_t)r->index, "source",
                         PyUnicode_DecodeFSDefault(r->source), "output", PyUnicode_DecodeFSDefault(r->destination),
                         "status", r->status, "reason", engine_text(r->reason), "source_size",
                         (unsigned long long)r->source_size, "source_mtime_ns", (long long)r->source_mtime_ns,
                         "output_size", (unsigned long long)r->output_size, "journal_line",
                         engine_text(r->journal_line));
}

/* On the batch's own thread, without the interpreter lock. A callback that raises
 * cancels the batch: no further job starts. */
static void batch_result(void *context, const zel_batch_result *result) {
    BatchWatch *w = (BatchWatch *)context;
    if (w->watcher.callable == NULL) {
        keep_result(w, result); /* no lock taken while the batch runs */
        return;
    }
    if (call_back(&w->watcher, result_dict, result)) zel_batch_cancel(w->batch);
}

/* run_batch(mode, key, jobs, new_key=None, journal=None, flags=0, threads=0,
 * on_result=None, options=None) -> dict: the library's batch engine over (source, destination)
 * pairs; the summary's counts, and with no on_result the results too ("results", in
 * the order they came), gathered without taking the interpreter lock meanwhile. */
PyObject *py_run_batch(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    static char *names[] = {"mode",  "key",     "jobs",      "new_key", "journal",
                            "flags", "threads", "on_result", "options", NULL};
    int mode;
    PyObject *key_value, *jobs, *new_key_value = Py_None, *journal = Py_None, *on_result = Py_None;
    const char *options = NULL;
    unsigned flags = 0, threads = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iOO|OOIIOz:run_batch", names, &mode, &key_value, &jobs,
                                     &new_key_value, &journal, &flags, &threads, &on_result, &options))
        return NULL;
    if (on_result != Py_None && !PyCallable_Check(on_result)) {
        PyErr_SetString(PyExc_TypeError, "on_result must be callable or None");
        return NULL;
    }
    uint8_t key[ZEL_KEY_BYTES], new_key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) return NULL;
    zel_batch *batch = NULL;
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
    if ((status = zel_batch_set_journal_options(batch, options)) != ZEL_OK) goto failed;
    if ((status = zel_batch_set_flags(batch, flags)) != ZEL_OK) goto failed;
    if ((status = zel_batch_set_threads(batch, threads)) != ZEL_OK) goto failed;
    sequence = PySequence_Fast(jobs, "jobs must be a sequence of (source, destination) pairs");
    if (sequence == NULL) goto done;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
        /* (source, destination), or with the journal's names of both: their ends below
         * the trees they belong to. */
        PyObject *job = PySequence_Fast_GET_ITEM(sequence, i), *paths[4] = {NULL, NULL, NULL, NULL};
        if (!PyArg_ParseTuple(job, "O&O&|O&O&:a job", PyUnicode_FSConverter, &paths[0], PyUnicode_FSConverter,
                              &paths[1], PyUnicode_FSConverter, &paths[2], PyUnicode_FSConverter, &paths[3])) {
            for (int p = 0; p < 4; ++p) Py_XDECREF(paths[p]);
            goto done;
        }
        if (paths[3] != NULL)
            status = zel_batch_add_named(batch, PyBytes_AS_STRING(paths[0]), PyBytes_AS_STRING(paths[1]),
                                         PyBytes_AS_STRING(paths[2]), PyBytes_AS_STRING(paths[3]));
        else
            status = paths[2] != NULL ? ZEL_REFUSED
                                      : zel_batch_add(batch, PyBytes_AS_STRING(paths[0]), PyBytes_AS_STRING(paths[1]));
        for (int p = 0; p < 4; ++p) Py_XDECREF(paths[p]);
        if (status != ZEL_OK) goto failed;
    }
    BatchWatch watch = {{on_result == Py_None ? NULL : on_result, NULL, NULL, NULL}, batch, NULL, 0, 0, 0};
    if ((status = zel_batch_set_result_callback(batch, batch_result, &watch)) != ZEL_OK) goto failed;
    zel_batch_summary summary;
    memset(&summary, 0, sizeof summary);
    Py_BEGIN_ALLOW_THREADS
    status = zel_batch_run(batch, &summary);
    Py_END_ALLOW_THREADS
    PyObject *kept = NULL;
    if (watch.watcher.callable == NULL && status == ZEL_OK && !watch.out_of_memory) {
        kept = PyList_New((Py_ssize_t)watch.count);
        for (size_t i = 0; kept != NULL && i < watch.count; ++i) {
            PyObject *item = result_dict(&watch.kept[i].result);
            if (item == NULL)
                Py_CLEAR(kept);
            else
                PyList_SET_ITEM(kept, (Py_ssize_t)i, item);
        }
    }
    for (size_t i = 0; i < watch.count; ++i) free(watch.kept[i].strings);
    free(watch.kept);
    if (raise_kept(&watch.watcher)) {
        Py_XDECREF(kept);
        goto done;
    }
    if (status != ZEL_OK) goto failed;
    if (watch.out_of_memory) {
        PyErr_NoMemory();
        goto done;
    }
    if (watch.watcher.callable == NULL && kept == NULL) goto done;
    result = Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:K,s:K}", "done", (unsigned long long)summary.done, "skipped",
                           (unsigned long long)summary.skipped, "failed", (unsigned long long)summary.failed,
                           "not_files", (unsigned long long)summary.not_files, "not_started",
                           (unsigned long long)summary.not_started, "bytes_in", (unsigned long long)summary.bytes_in,
                           "bytes_out", (unsigned long long)summary.bytes_out);
    if (result != NULL && kept != NULL && PyDict_SetItemString(result, "results", kept) < 0) Py_CLEAR(result);
    Py_XDECREF(kept);
    goto done;
failed:
    if (status == ZEL_OTHER_KEY || status == ZEL_OTHER_OPTIONS || status == ZEL_EARLIER_JOURNAL)
        raise_batch_setup(status, journal);
    else
        raise_status(status, NULL);
done:
    Py_XDECREF(sequence);
    Py_XDECREF(journal_path);
    zel_batch_free(batch);
    return result;
}

PyObject *raise_batch_setup(int status, PyObject *journal) {
    if (journal == Py_None) journal = NULL;
    /* A resume of another batch is a fault of the key setting, or of the setup. */
    switch (status) {
        case ZEL_OTHER_KEY:
            return raise_cause(ZEL_KEY_SETTING, ZEL_CAUSE_NONE, 0, journal,
                               "the journal's batch had another key (or new key); resume with the key it had, or "
                               "remove the journal to start another batch");
        case ZEL_OTHER_OPTIONS:
            return raise_cause(ZEL_CANNOT_OPEN, ZEL_CAUSE_NONE, 0, journal,
                               "the journal's batch had another mode or suffix; resume with the ones it had, or "
                               "remove the journal to start another batch");
        case ZEL_EARLIER_JOURNAL:
            return raise_cause(ZEL_CANNOT_OPEN, ZEL_CAUSE_NONE, 0, journal,
                               "the journal was written by an earlier version, which kept no key check; remove it "
                               "and run again without resume (with force to replace what it made)");
        case ZEL_CANNOT_OPEN:
            return raise_cause(ZEL_CANNOT_OPEN, ZEL_CAUSE_NONE, 0, journal,
                               "the journal cannot be opened, or is a file that is no journal (left as it is)");
        default: return raise_failure(status, NULL, journal, NULL);
    }
}

/* remove_left_pending(outputs): the hidden names stopped runs left beside these
 * outputs removed, as a batch removes its own jobs' before it starts. */
PyObject *py_remove_left_pending(PyObject *m, PyObject *arg) {
    (void)m;
    PyObject *sequence = PySequence_Fast(arg, "outputs must be a sequence of paths");
    if (sequence == NULL) return NULL;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence);
    PyObject **names = PyMem_Calloc((size_t)count + 1, sizeof *names);
    const char **paths = PyMem_Calloc((size_t)count + 1, sizeof *paths);
    PyObject *result = NULL;
    Py_ssize_t made = 0;
    if (names == NULL || paths == NULL) {
        PyErr_NoMemory();
        goto done;
    }
    for (; made < count; ++made) {
        if (!PyUnicode_FSConverter(PySequence_Fast_GET_ITEM(sequence, made), &names[made])) goto done;
        paths[made] = PyBytes_AS_STRING(names[made]);
    }
    int status;
    Py_BEGIN_ALLOW_THREADS
    status = zel_remove_left_pending(paths, (size_t)count);
    Py_END_ALLOW_THREADS
    result = status == ZEL_OK ? Py_NewRef(Py_None) : raise_status(status, NULL);
done:
    for (Py_ssize_t i = 0; i < made; ++i) Py_XDECREF(names[i]);
    PyMem_Free(names);
    PyMem_Free(paths);
    Py_DECREF(sequence);
    return result;
}

/* batch_finished(destination) -> bool: whether the batch into it is finished (it
 * holds files, and no journal: a finished batch takes its journal away). */
PyObject *py_batch_finished(PyObject *m, PyObject *arg) {
    (void)m;
    PyObject *path = NULL;
    if (!PyUnicode_FSConverter(arg, &path)) return NULL;
    int finished;
    const char *p = PyBytes_AS_STRING(path);
    Py_BEGIN_ALLOW_THREADS
    finished = zel_batch_finished(p);
    Py_END_ALLOW_THREADS
    Py_DECREF(path);
    return PyBool_FromLong(finished);
}
