/* zel.dll loaded, put to work on its helper threads, and freed, three times over in
 * one process, as a program that loads it only for a while does (a plug-in, or a
 * language runtime through its C interface). A DLL that waited for its threads while
 * being unloaded would hang in FreeLibrary here. Each round must give the bytes of the
 * first. Usage: dll_unload (zel.dll found as LoadLibrary finds it: beside the program,
 * or on PATH). */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int (*encode_fn)(const uint8_t* key, const void* plain, size_t plain_size, void* out, size_t out_capacity,
                         size_t* out_size);

int main(void) {
    static const uint8_t key[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    /* Well above the size from which the buffer calls take helper threads. */
    const size_t n = (size_t)8 << 20, room = n + 16;
    unsigned char *plain = malloc(n), *first = malloc(room), *out = malloc(room);
    size_t first_size = 0, i;
    int round;
    if (plain == NULL || first == NULL || out == NULL) return 2;
    for (i = 0; i < n; ++i) plain[i] = (unsigned char)(i * 7 + (i >> 12));
    for (round = 0; round < 3; ++round) {
        HMODULE dll = LoadLibraryW(L"zel.dll");
        encode_fn encode;
        size_t size = 0;
        int status;
        if (dll == NULL) {
            printf("round %d: zel.dll cannot be loaded (%lu)\n", round, (unsigned long)GetLastError());
            return 1;
        }
        encode = (encode_fn)(void (*)(void))GetProcAddress(dll, "zel_encode_buffer");
        if (encode == NULL) {
            printf("round %d: zel.dll has no zel_encode_buffer\n", round);
            return 1;
        }
        status = encode(key, plain, n, round == 0 ? first : out, room, &size);
        if (status != 0 || size != n + 12) {
            printf("round %d: status %d, %lu bytes\n", round, status, (unsigned long)size);
            return 1;
        }
        if (round == 0) {
            first_size = size;
        } else if (size != first_size || memcmp(out, first, size) != 0) {
            printf("round %d: other bytes than the first round's\n", round);
            return 1;
        }
        if (!FreeLibrary(dll)) {
            printf("round %d: FreeLibrary failed\n", round);
            return 1;
        }
    }
    printf("zel.dll loaded, used and freed 3 times\n");
    return 0;
}
