/* The results of long calls: bytes objects of many megabytes that a call fills, whose
 * pages the system maps in large pages where it offers them on request. A fresh
 * mapping is otherwise faulted in one 4 KiB page at a time as the call first writes
 * it, which cost more than the decode itself: a whole read of 256 MiB on one
 * processor of a loaded 15-processor EPYC took 146 ms into 4 KiB pages and 36 ms into
 * 2 MiB ones, where the decode takes about 50 ms. */
#include "zel_module.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(MADV_HUGEPAGE)
/* The size of a large page, as the system maps them, and the least result worth the
 * call: one that holds two of them holds at least one whole. */
enum { LARGE_PAGE_BYTES = 2 << 20, ADVISED_FROM_BYTES = 2 * LARGE_PAGE_BYTES };

/* Only the whole large pages inside the object's own bytes are advised, so nothing
 * beside it changes. The advice is a hint: where the system has no large page to
 * give, the call fails and the pages come as before. */
static void advise_large_pages(char *bytes, Py_ssize_t n) {
    if (n < ADVISED_FROM_BYTES) return;
    const uintptr_t first = ((uintptr_t)bytes + LARGE_PAGE_BYTES - 1) & ~(uintptr_t)(LARGE_PAGE_BYTES - 1);
    const uintptr_t end = ((uintptr_t)bytes + (uintptr_t)n) & ~(uintptr_t)(LARGE_PAGE_BYTES - 1);
    if (end > first) (void)madvise((void *)first, end - first, MADV_HUGEPAGE);
}
#else
static void advise_large_pages(char *bytes, Py_ssize_t n) {
    (void)bytes;
    (void)n;
}
#endif

PyObject *new_result_bytes(Py_ssize_t n) {
    PyObject *out = PyBytes_FromStringAndSize(NULL, n);
    if (out != NULL) advise_large_pages(PyBytes_AS_STRING(out), n);
    return out;
}
