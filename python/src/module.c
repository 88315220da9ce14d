/* The zel module's C half: the key, the buffer and file calls, the streams, readers
 * and batches of libzel, one file each (zel_module.h), put together here. Each takes
 * its buffers through the buffer protocol (no copies) and runs with the interpreter
 * lock released where that pays. The Python half (zel/__init__.py) gives the errors
 * their classes and the rest of the interface. */
#include "zel_module.h"

/* Puts the extension module together and keeps the two Python callables that the rest of the C
   code needs. PyInit__zel readies the types, creates the module, registers it with the interpreter
   and adds types and constants. The Python half must then call _bind, which stores the callables
   in the module's state; raise_cause and call_key fetch them through module_state and raise
   RuntimeError as long as they are not there. The definition is declared ahead because
   module_state needs its address before the method table it refers to can be written. */
static struct PyModuleDef module;

/* Gives the state of the module registered in the current interpreter, or NULL when there is none,
   so the caller must hold the interpreter lock. PyState_FindModule lends its reference, hence no
   decref. A state that is not NULL may still have NULL fields before _bind, so callers test both. */
ModuleState *module_state(void) {
    PyObject *m = PyState_FindModule(&module);
    return m == NULL ? NULL : (ModuleState *)PyModule_GetState(m);
}

/* _bind(make_error, coerce_key): make_error(status, cause, error_number, filename,
 * detail) gives the exception of a failure. */
static PyObject *py_bind(PyObject *m, PyObject *args) {
    PyObject *make_error, *coercer;
    if (!PyArg_ParseTuple(args, "OO:_bind", &make_error, &coercer)) return NULL;
    ModuleState *state = (ModuleState *)PyModule_GetState(m);
    /* The parsed arguments are borrowed, so the state takes its own references. Taking the new one
       before the old is dropped lets the same object be bound again without being freed, and
       Py_XSETREF stores the new pointer before the old object's destructor can run Python code. */
    Py_INCREF(make_error);
    Py_XSETREF(state->make_error, make_error);
    Py_INCREF(coercer);
    Py_XSETREF(state->key_coercer, coercer);
    Py_RETURN_NONE;
}

/* The bound callables can lead back to this module, as a Python function does through its globals.
   The collector finds such a cycle only if each object the state owns is visited here, so a new
   object field needs a line here and one in module_clear. */
static int module_traverse(PyObject *m, visitproc visit, void *arg) {
    ModuleState *state = (ModuleState *)PyModule_GetState(m);
    Py_VISIT(state->make_error);
    Py_VISIT(state->key_coercer);
    return 0;
}

static int module_clear(PyObject *m) {
    ModuleState *state = (ModuleState *)PyModule_GetState(m);
    /* Py_CLEAR sets the field to NULL before it drops the reference, so code run by that drop, and
       any later call, finds no callable and not a dead one. */
    Py_CLEAR(state->make_error);
    Py_CLEAR(state->key_coercer);
    return 0;
}

/* May run after the collector has already called module_clear; the fields are NULL by then, so
   nothing is dropped twice. */
static void module_free(void *m) { module_clear((PyObject *)m); }

/* The flags must match each function's signature: METH_O passes the bare argument, METH_VARARGS a
   tuple, and METH_KEYWORDS adds a third parameter. That third parameter does not fit PyCFunction,
   so those entries are cast by way of void (*)(void), which keeps compilers from warning of
   mismatched function types. The entry of NULLs ends the table. */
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
    {"batch_finished", py_batch_finished, METH_O,
     "batch_finished(destination) -> bool: whether the batch into it is finished (files, and no journal)."},
    {"remove_left_pending", py_remove_left_pending, METH_O,
     "remove_left_pending(outputs): the hidden names stopped runs left beside these outputs removed, and no "
     "other name."},
    {"journal_entry_line", py_journal_entry_line, METH_VARARGS,
     "journal_entry_line(done, source, source_size, source_mtime_ns, output, output_size, reason='') -> str: the "
     "journal's done or failed line for these fields, without its newline."},
    {"run_batch", (PyCFunction)(void (*)(void))py_run_batch, METH_VARARGS | METH_KEYWORDS,
     "run_batch(mode, key, jobs, new_key=None, journal=None, flags=0, threads=0, on_result=None, options=None)"
     " -> dict\n\n"
     "The library's batch engine over (source, destination) pairs, with the lock released. on_result(dict) is\n"
     "called for each job settled as it is; with none, the summary's \"results\" lists them all."},
    {"check_key_file", py_check_key_file, METH_VARARGS,
     "check_key_file(path, key) -> int: 0 the key fits, 1 probably (one byte of padding), 2 it does not."},
    {"_bind", py_bind, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The fields go by position. The NULL after module_methods is the slots field: it must stay empty,
   since PyModule_Create and PyState_AddModule both refuse a module that has slots. A positive size
   gives the module its own state, zeroed at creation, so both callables start as NULL. */
static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_zel",         "The C half of the zel module.",
    sizeof(ModuleState),   module_methods, NULL,
    module_traverse,       module_clear,   module_free,
};

PyMODINIT_FUNC PyInit__zel(void) {
    /* Static types are incomplete until PyType_Ready fills in their base and inherited slots, so
       this comes before any of them is put in the module. No module exists yet, so a failure has
       nothing to release. */
    if (PyType_Ready(&KeyType) < 0 || PyType_Ready(&StreamType) < 0 || PyType_Ready(&ReaderType) < 0 ||
        PyType_Ready(&OutputType) < 0 || PyType_Ready(&JournalType) < 0)
        return NULL;
    PyObject *m = PyModule_Create(&module);
    if (m == NULL) return NULL;
    /* Found again by module_state: the exceptions and the key coercer live there. */
    if (PyState_AddModule(m, &module) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    /* PyModule_AddObjectRef takes a reference of its own, so the static types keep theirs on
       success and on failure alike. The chain stops at the first failure, whose exception is the
       one the import raises. */
    if (PyModule_AddObjectRef(m, "Key", (PyObject *)&KeyType) < 0 ||
        PyModule_AddObjectRef(m, "Stream", (PyObject *)&StreamType) < 0 ||
        PyModule_AddObjectRef(m, "Reader", (PyObject *)&ReaderType) < 0 ||
        PyModule_AddObjectRef(m, "Output", (PyObject *)&OutputType) < 0 ||
        PyModule_AddObjectRef(m, "Journal", (PyObject *)&JournalType) < 0 ||
        PyModule_AddStringConstant(m, "library_version", zel_version()) < 0 ||
        PyModule_AddStringConstant(m, "JOURNAL_NAME", ZEL_JOURNAL_NAME) < 0 ||
        PyModule_AddIntConstant(m, "MAX_PLAIN_SIZE", (long)ZEL_MAX_PLAIN_SIZE) < 0 ||
        PyModule_AddIntConstant(m, "HEADER_BYTES", ZEL_HEADER_BYTES) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
