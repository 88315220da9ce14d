/* Python callables that a library call calls back from its own threads, which hold no
 * interpreter lock: a progress callback, a batch's watcher of results. */
#include "zel_module.h"

int call_back(Callback *c, PyObject *(*make_value)(const void *), const void *from) {
    int raised = 0;
    PyGILState_STATE state = PyGILState_Ensure();
    if (c->error_type == NULL) {
        PyObject *value = make_value(from);
        PyObject *r = value != NULL ? PyObject_CallOneArg(c->callable, value) : NULL;
        Py_XDECREF(value);
        if (r == NULL) {
            PyErr_Fetch(&c->error_type, &c->error_value, &c->error_traceback);
            raised = 1;
        } else {
            Py_DECREF(r);
        }
    }
    PyGILState_Release(state);
    return raised;
}

int raise_kept(Callback *c) {
    if (c->error_type == NULL) return 0;
    PyErr_Restore(c->error_type, c->error_value, c->error_traceback);
    c->error_type = c->error_value = c->error_traceback = NULL;
    return 1;
}
