/* zel._zel.Key: 8 key bytes that repr() never shows, wiped when freed. */
#include "zel_module.h"

#include <string.h>

/* Holds a key inside a Python object and turns what callers pass as a key into its raw bytes.
   key_from_object is the one reader of the accepted forms, and both Key() and call_key end in it.
   call_key, which the other files use, reads the common forms directly and sends the rest, a
   missing key included, through the coercer bound by the Python half. Callers get a copy in their
   own buffer and wipe it themselves. */
typedef struct {
    PyObject_HEAD uint8_t bytes[ZEL_KEY_BYTES];
} KeyObject;

/* Gives 0 to 15, or -1 for any other character, digits of other scripts included. */
static int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return (int)(c - '0');
    if (c >= 'a' && c <= 'f') return (int)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (int)(c - 'A' + 10);
    return -1;
}

static int key_from_object(PyObject *value, uint8_t out[ZEL_KEY_BYTES]) {
    if (PyObject_TypeCheck(value, &KeyType)) {
        memcpy(out, ((KeyObject *)value)->bytes, ZEL_KEY_BYTES);
        return 0;
    }
    if (PyUnicode_Check(value)) {
        /* Counted in characters: exactly 16, with no prefix, spaces or separators. */
        if (PyUnicode_GetLength(value) != 2 * ZEL_KEY_BYTES) goto bad_text;
        for (Py_ssize_t i = 0; i < ZEL_KEY_BYTES; ++i) {
            int high = hex_digit(PyUnicode_ReadChar(value, 2 * i)),
                low = hex_digit(PyUnicode_ReadChar(value, 2 * i + 1));
            if (high < 0 || low < 0) goto bad_text;
            /* The first digit of a pair is the high half: "a7" gives 10 << 4 | 7 = 167. */
            out[i] = (uint8_t)(high << 4 | low);
        }
        return 0;
    bad_text:
        /* Pairs before the bad digit are already in out, so part of a key would stay behind
           without this. */
        wipe(out, ZEL_KEY_BYTES);
        PyErr_SetString(PyExc_ValueError, "a key is 16 hexadecimal digits");
        return -1;
    }
    if (PyObject_CheckBuffer(value)) {
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) < 0) return -1;
        /* view.len counts bytes, not items. Hex digits given as bytes are 16 long and so refused:
           only str is read as hex. */
        const int good = view.len == ZEL_KEY_BYTES;
        if (good) memcpy(out, view.buf, ZEL_KEY_BYTES);
        PyBuffer_Release(&view);
        if (good) return 0;
        PyErr_SetString(PyExc_ValueError, "a key is 8 bytes");
        return -1;
    }
    PyErr_Format(PyExc_TypeError, "a key is a zel.Key, 16 hexadecimal digits or 8 bytes, not %.100s",
                 Py_TYPE(value)->tp_name);
    return -1;
}

int call_key(PyObject *value, uint8_t out[ZEL_KEY_BYTES]) {
    /* A Key, hex digits and bytes are read here, as Key() reads them: through the
     * Python half they cost a Key object and a call, more than the call itself on a
     * short buffer. */
    if (value != NULL &&
        (PyObject_TypeCheck(value, &KeyType) || PyUnicode_CheckExact(value) || PyBytes_CheckExact(value)))
        return key_from_object(value, out);
    ModuleState *state = module_state();
    if (state == NULL || state->key_coercer == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "zel is not initialised");
        return -1;
    }
    /* Reached by None, a missing key, and other types such as a bytearray or a subclass of str. */
    PyObject *key = PyObject_CallOneArg(state->key_coercer, value ? value : Py_None);
    if (key == NULL) return -1;
    /* Read by key_from_object and not call_key, so an odd answer from the coercer raises an error
       and cannot call the coercer again. */
    const int result = key_from_object(key, out);
    Py_DECREF(key);
    return result;
}

static PyObject *Key_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"key", NULL};
    PyObject *value;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Key", names, &value)) return NULL;
    KeyObject *self = (KeyObject *)type->tp_alloc(type, 0);
    if (self == NULL) return NULL;
    if (key_from_object(value, self->bytes) < 0) {
        Py_DECREF(self);
        return NULL;
    }
    return (PyObject *)self;
}

static void Key_dealloc(KeyObject *self) {
    /* Must come before tp_free, after which the memory is no longer ours. */
    wipe(self->bytes, sizeof self->bytes);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

static PyObject *Key_repr(PyObject *self) { return PyUnicode_FromFormat("<%s (hidden)>", Py_TYPE(self)->tp_name); }

static PyObject *Key_richcompare(PyObject *a, PyObject *b, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &KeyType)) Py_RETURN_NOTIMPLEMENTED;
    unsigned diff = 0;
    /* Gathers the differences of all bytes with no early exit, so the time taken does not tell
       where two keys part. */
    for (int i = 0; i < ZEL_KEY_BYTES; ++i) diff |= (unsigned)(((KeyObject *)a)->bytes[i] ^ ((KeyObject *)b)->bytes[i]);
    /* Equal keys give diff 0: true for ==, and for != 1 == 0, false. */
    return PyBool_FromLong((diff == 0) == (op == Py_EQ));
}

/* Pickled as its bytes, so that a key can travel to the worker processes of a pool or
 * a cluster; the pickle holds the key in the clear, as any copy of it does. */
static PyObject *Key_reduce(PyObject *self, PyObject *unused) {
    (void)unused;
    /* Unpickling calls the type with these 8 bytes, which key_from_object reads through its buffer
       branch; a subclass comes back as itself. */
    return Py_BuildValue("(O(y#))", (PyObject *)Py_TYPE(self), (const char *)((KeyObject *)self)->bytes,
                         (Py_ssize_t)ZEL_KEY_BYTES);
}

static PyObject *Key_reveal(PyObject *self, PyObject *unused) {
    (void)unused;
    /* The bytes object is a separate copy, which the wipe in Key_dealloc does not reach. */
    return PyBytes_FromStringAndSize((const char *)((KeyObject *)self)->bytes, ZEL_KEY_BYTES);
}

static PyMethodDef Key_methods[] = {
    {"__reduce__", Key_reduce, METH_NOARGS, NULL},
    {"reveal", Key_reveal, METH_NOARGS,
     "reveal() -> bytes\n\nThe key's 8 bytes, k0 first. The only way out of a Key: repr() and str() never show it."},
    {NULL, NULL, 0, NULL},
};

/* Subclasses are allowed, hence the PyObject_TypeCheck tests above. Having no hash, a Key cannot
   be a dict key or a set member. */
PyTypeObject KeyType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "zel._zel.Key",
    .tp_basicsize = sizeof(KeyObject),
    .tp_dealloc = (destructor)Key_dealloc,
    .tp_repr = Key_repr,
    .tp_str = Key_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Key(key)\n\nA zel key: 16 hexadecimal digits (k0 first), 8 bytes, or another Key.",
    .tp_richcompare = Key_richcompare,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_methods = Key_methods,
    .tp_new = Key_new,
};
