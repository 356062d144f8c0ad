/* Preloaded into Pelgrin by the tests to make one binary-mode open fail: the Nth call of
 * fopen(name, "rb"), N taken from ZANDREL_FAIL_RB_OPEN. Every other call goes to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) FILE* fopen(const char* name, const char* mode) {
    static FILE* (*real_fopen)(const char*, const char*);
    static int binary_opens;
    const char* fail_at = getenv("ZANDREL_FAIL_RB_OPEN");
    if (real_fopen == NULL) {
        *(void**)(&real_fopen) = dlsym(RTLD_NEXT, "fopen");
    }
    if (fail_at != NULL && strcmp(mode, "rb") == 0 && ++binary_opens == atoi(fail_at)) {
        errno = EACCES;
        return NULL;
    }
    return real_fopen(name, mode);
}
