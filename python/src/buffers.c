/* The buffer calls: whole encodings in memory, their sizes, and block ranges at any
 * index, each buffer taken through the buffer protocol without a copy. */
#include "zel_module.h"

/* The shape shared by zel_encode_buffer and zel_decode_buffer: key, input and its length, output
   and its capacity, then the size reported back. It lets buffer_pass choose one by pointer. */
typedef int (*buffer_call)(const uint8_t *, const void *, size_t, void *, size_t, size_t *);

/* The key of a call and the buffer it reads: 0 with both, or -1 with the error and
 * neither held (the key wiped). */
static int key_and_input(PyObject *key_value, uint8_t key[ZEL_KEY_BYTES], PyObject *data, Py_buffer *in) {
    if (call_key(key_value, key) < 0) return -1;
    /* PyBUF_SIMPLE accepts only contiguous bytes. After a return of 0 the caller owes both a
       PyBuffer_Release and a wipe of the key. */
    if (PyObject_GetBuffer(data, in, PyBUF_SIMPLE) < 0) {
        wipe(key, ZEL_KEY_BYTES);
        return -1;
    }
    return 0;
}

/* With no out, works out the size, allocates a bytes object and returns it; with out, writes into
   that buffer and returns the number of bytes. Once key_and_input succeeds, every exit goes
   through done. */
static PyObject *buffer_pass(int encoding, PyObject *args, PyObject *kwargs) {
    static char *names[] = {"data", "key", "out", NULL};
    PyObject *data, *key_value = NULL, *out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, encoding ? "O|O$O:encode" : "O|O$O:decode", names, &data, &key_value,
                                     &out))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    Py_buffer in;
    if (key_and_input(key_value, key, data, &in) < 0) return NULL;
    const buffer_call call = encoding ? zel_encode_buffer : zel_decode_buffer;
    PyObject *result = NULL;
    int status;
    size_t size = 0;
    if (out == Py_None) {
        uint64_t need = 0;
        int cause = ZEL_CAUSE_NONE; /* the module's own refusal; else the library's */
        if (encoding) {
            need = zel_encoded_size((uint64_t)in.len);
            status = need == 0 ? ZEL_REFUSED : ZEL_OK;
            if (need == 0) cause = ZEL_CAUSE_TOO_LARGE;
        } else {
            status = zel_decoded_size(in.buf, (uint64_t)in.len, &need);
        }
        /* A bytes object's length is a Py_ssize_t, so on a 32-bit build a size of 3 GiB is refused
           here before the cast could turn it negative. */
        if (status == ZEL_OK && need > PY_SSIZE_T_MAX) {
            status = ZEL_REFUSED;
            cause = ZEL_CAUSE_TOO_LARGE;
        }
        if (status == ZEL_OK) {
            /* The bytes object is filled in place, which is allowed only while nothing else holds
               a reference to it. */
            result = new_result_bytes((Py_ssize_t)need);
            if (result == NULL) goto done;
            RUN_UNLOCKED(in.len,
                         status = call(key, in.buf, (size_t)in.len, PyBytes_AS_STRING(result), (size_t)need, &size));
        }
        if (status != ZEL_OK) {
            /* Drops a partly written result, so a failed call hands back no data; result is still
               NULL if the size was refused. */
            Py_CLEAR(result);
            if (cause != ZEL_CAUSE_NONE)
                raise_cause(status, cause, 0, NULL, NULL);
            else
                raise_status(status, NULL);
        }
    } else {
        Py_buffer target;
        /* Holding the buffer keeps a bytearray from being resized while the library writes into
           it. */
        if (PyObject_GetBuffer(out, &target, PyBUF_WRITABLE) < 0) goto done;
        RUN_UNLOCKED(in.len, status = call(key, in.buf, (size_t)in.len, target.buf, (size_t)target.len, &size));
        PyBuffer_Release(&target);
        if (status == ZEL_OK)
            result = PyLong_FromSize_t(size);
        else if (status == ZEL_BUFFER_TOO_SMALL) {
            /* With ZEL_BUFFER_TOO_SMALL, size holds the capacity needed rather than a count
               written, so the caller can learn how large out must be. */
            char detail[64];
            PyOS_snprintf(detail, sizeof detail, "%zu bytes needed", size);
            raise_status(status, detail);
        } else
            raise_status(status, NULL);
    }
done:
    /* Reached on success and failure alike; on failure result is NULL and the Python error is
       already set. */
    PyBuffer_Release(&in);
    wipe(key, sizeof key);
    return result;
}

PyObject *py_encode(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return buffer_pass(1, args, kwargs);
}

PyObject *py_decode(PyObject *m, PyObject *args, PyObject *kwargs) {
    (void)m;
    return buffer_pass(0, args, kwargs);
}

PyObject *py_encoded_size(PyObject *m, PyObject *arg) {
    (void)m;
    const unsigned long long n = PyLong_AsUnsignedLongLong(arg);
    /* All ones is both the error value and the valid number 2^64 - 1, so only PyErr_Occurred tells
       them apart. */
    if (n == (unsigned long long)-1 && PyErr_Occurred()) return NULL;
    /* A result of 0, which buffer_pass turns into a too-large error, is returned here as plain 0. */
    return PyLong_FromUnsignedLongLong(zel_encoded_size(n));
}

/* Needs only the start of an encoding: its full length comes as a number, so the body need not be
   in memory. */
PyObject *py_decoded_size(PyObject *m, PyObject *args) {
    (void)m;
    Py_buffer header;
    unsigned long long encoded_size;
    if (!PyArg_ParseTuple(args, "y*K:decoded_size", &header, &encoded_size)) return NULL;
    uint64_t plain = 0;
    /* A header that is too short is passed as NULL with length 0, so the library cannot read past
       its end and its own status picks the error. */
    const int status = header.len >= ZEL_HEADER_BYTES ? zel_decoded_size(header.buf, encoded_size, &plain)
                                                      : zel_decoded_size(NULL, 0, &plain);
    PyBuffer_Release(&header);
    if (status != ZEL_OK) return raise_status(status, NULL);
    return PyLong_FromUnsignedLongLong(plain);
}

/* encode_blocks / decode_blocks(key, first_block, src, out): whole blocks of a body,
 * the first being block first_block; out may be src itself. */
static PyObject *blocks_call(int encoding, PyObject *args) {
    PyObject *key_value, *src, *dst;
    unsigned long long first;
    if (!PyArg_ParseTuple(args, encoding ? "OKOO:encode_blocks" : "OKOO:decode_blocks", &key_value, &first, &src, &dst))
        return NULL;
    uint8_t key[ZEL_KEY_BYTES];
    Py_buffer in, out;
    if (key_and_input(key_value, key, src, &in) < 0) return NULL;
    /* The input and the key are already held here, so this exit must give back both itself. */
    if (PyObject_GetBuffer(dst, &out, PyBUF_WRITABLE) < 0) {
        PyBuffer_Release(&in);
        wipe(key, sizeof key);
        return NULL;
    }
    int status = ZEL_REFUSED;
    const char *problem = NULL;
    /* The library gets a block count and no output length, so both checks must come before the
       call. 24 bytes from first block 10 are blocks 10, 11 and 12; 20 bytes are refused; an empty
       input passes as 0 blocks. */
    if (in.len % 8 != 0)
        problem = "whole 8-byte blocks only";
    else if (out.len < in.len)
        problem = "the output is shorter than the input";
    else {
        RUN_UNLOCKED(in.len, status = (encoding ? zel_encode_blocks : zel_decode_blocks)(key, first, in.buf,
                                                                                         (size_t)in.len / 8, out.buf));
    }
    PyBuffer_Release(&out);
    PyBuffer_Release(&in);
    wipe(key, sizeof key);
    /* Tested before status, which still has its initial ZEL_REFUSED when the call was not made.
       Shape mistakes raise ValueError; the library's own refusals go through raise_status. */
    if (problem != NULL) {
        PyErr_SetString(PyExc_ValueError, problem);
        return NULL;
    }
    if (status != ZEL_OK) return raise_status(status, NULL);
    Py_RETURN_NONE;
}

PyObject *py_encode_blocks(PyObject *m, PyObject *args) {
    (void)m;
    return blocks_call(1, args);
}

PyObject *py_decode_blocks(PyObject *m, PyObject *args) {
    (void)m;
    return blocks_call(0, args);
}
