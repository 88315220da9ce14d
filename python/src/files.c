/* The calls on paths: whole-file passes with their progress, the key check of a file,
 * and a folder's entries stat-ed in one call. */
#include "zel_module.h"

#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

static PyObject *percent_value(const void *percent) { return PyLong_FromUnsignedLong(*(const unsigned *)percent); }

/* A callback that raises is not called again; its exception comes out once the pass
 * has ended. */
static void progress_report(void *context, unsigned percent) {
    call_back((Callback *)context, percent_value, &percent);
}

static PyObject *file_pass(int encoding, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"src", "dst", "key", "progress", NULL};
    PyObject *src_name, *dst_name, *src = NULL, *dst = NULL, *key_value = NULL, *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, encoding ? "OO|OO:encode_file" : "OO|OO:decode_file", names,
                                     &src_name, &dst_name, &key_value, &progress))
        return NULL;
    /* The names as given go into the errors, as open() gives them. */
    if (!PyUnicode_FSConverter(src_name, &src) || !PyUnicode_FSConverter(dst_name, &dst)) goto fail;
    if (progress != Py_None && !PyCallable_Check(progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        goto fail;
    }
    uint8_t key[ZEL_KEY_BYTES];
    if (call_key(key_value, key) < 0) goto fail;
    Callback p = {progress, NULL, NULL, NULL};
    int status;
    const char *in_path = PyBytes_AS_STRING(src), *out_path = PyBytes_AS_STRING(dst);
    Py_BEGIN_ALLOW_THREADS
    status = (encoding ? zel_encode_file : zel_decode_file)(in_path, out_path, key,
                                                            progress == Py_None ? NULL : progress_report, &p);
    Py_END_ALLOW_THREADS
    wipe(key, sizeof key);
    Py_DECREF(src);
    Py_DECREF(dst);
    if (raise_kept(&p)) return NULL;
    if (status != ZEL_OK) return raise_failure(status, src_name, dst_name, NULL);
    Py_RETURN_NONE;
fail:
    Py_XDECREF(src);
    Py_XDECREF(dst);
    return NULL;
}

PyObject *py_encode_file(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return file_pass(1, args, kwargs);
}

PyObject *py_decode_file(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return file_pass(0, args, kwargs);
}

/* check_key_file(path, key) -> int: ZEL_KEY_FITS, ZEL_KEY_PROBABLE or ZEL_KEY_WRONG. */
PyObject *py_check_key_file(PyObject *m, PyObject *args) {
    (void)m;
    PyObject *name, *path = NULL, *key_value;
    if (!PyArg_ParseTuple(args, "OO:check_key_file", &name, &key_value)) return NULL;
    if (!PyUnicode_FSConverter(name, &path)) return NULL;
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
    if (status != ZEL_OK) return raise_failure(status, name, NULL, NULL);
    return PyLong_FromLong(fit);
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
PyObject *py_scan_folder(PyObject *m, PyObject *args) {
    (void)m;
    PyObject *path = NULL;
    int follow = 0;
    if (!PyArg_ParseTuple(args, "O&p:scan_folder", PyUnicode_FSConverter, &path, &follow)) return NULL;
    FolderEntry *entries = NULL;
    size_t count = 0, room = 0;
    int opened = 0, out_of_memory = 0;
    Py_BEGIN_ALLOW_THREADS
    DIR *dir = opendir(PyBytes_AS_STRING(path));
    if (dir != NULL) {
        opened = 1;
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
            e->own_mode = e->mode = -1;
            e->size = 0;
            struct stat st;
            if (fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                e->own_mode = e->mode = (long long)st.st_mode;
                e->size = (unsigned long long)st.st_size;
                if (S_ISLNK(st.st_mode)) {
                    e->mode = -1;
                    if (fstatat(fd, d->d_name, &st, 0) == 0) {
                        e->mode = (long long)st.st_mode;
                        if (follow) e->size = (unsigned long long)st.st_size;
                    }
                }
            }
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
    if (out_of_memory)
        PyErr_NoMemory();
    else if (!opened)
        list = Py_NewRef(Py_None);
    else if ((list = PyList_New((Py_ssize_t)count)) != NULL) {
        for (size_t i = 0; i < count; ++i) {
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
