/* Failures as exceptions by their cause. The library says why its last call in this
 * thread failed (zel_last_failure); the Python half's make_error turns status, cause,
 * error number and file name into the exception an ordinary except clause expects
 * (FileNotFoundError and its kin with errno and filename, each refusal its own
 * text), so that one table, in Python, says which class each failure has. */
#include "zel_module.h"

void wipe(void *p, size_t n) {
    volatile unsigned char *q = (volatile unsigned char *)p;
    while (n-- > 0) *q++ = 0;
}

PyObject *raise_cause(int status, int cause, int error_number, PyObject *filename, const char *detail) {
    ModuleState *state = module_state();
    if (state == NULL || state->make_error == NULL) {
        PyErr_Format(PyExc_RuntimeError, "zel is not initialised (status %d)", status);
        return NULL;
    }
    PyObject *error = PyObject_CallFunction(state->make_error, "iiiOs", status, cause, error_number,
                                            filename != NULL ? filename : Py_None, detail);
    if (error == NULL) return NULL;
    PyErr_SetObject((PyObject *)Py_TYPE(error), error);
    Py_DECREF(error);
    return NULL;
}

int refuse_closed_locked(PyThread_type_lock lock, int closed, const char *text) {
    if (!closed) return 0;
    PyThread_release_lock(lock);
    PyErr_SetString(PyExc_ValueError, text);
    return -1;
}

PyObject *raise_failure(int status, PyObject *input_name, PyObject *output_name, const char *detail) {
    zel_failure failure;
    zel_last_failure(&failure);
    /* A failure recorded by another call than the one that returned status says
     * nothing of it. */
    if (failure.status != status) failure.cause = ZEL_CAUSE_NONE;
    PyObject *name = failure.file == ZEL_ON_INPUT ? input_name : failure.file == ZEL_ON_OUTPUT ? output_name : NULL;
    return raise_cause(status, failure.cause, failure.cause == ZEL_CAUSE_SYSTEM ? failure.error_number : 0, name,
                       detail);
}
