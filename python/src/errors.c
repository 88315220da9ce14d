/* The statuses of the library as the Python half's exception classes. */
#include "zel_module.h"

PyObject *status_errors[6];
PyObject *key_coercer;

void wipe(void *p, size_t n) {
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

PyObject *raise_status(int status, const char *detail) {
    PyObject *type = status > 0 && status < 6 && status_errors[status] ? status_errors[status] : PyExc_RuntimeError;
    PyObject *message = detail ? PyUnicode_FromFormat("%s: %s", status_text(status), detail)
                               : PyUnicode_FromString(status_text(status));
    if (message == NULL) return NULL;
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
