/* Preloaded into Pelgrin by the tests to make one read-only open fail: the Nth call of open (or
 * open64) for reading only, N taken from ZANDREL_FAIL_READ_OPEN. Pelgrin's opens of the LAS file
 * come in this order: file_access, the check's own open, the viewer's. Every other call goes to
 * the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/types.h>

typedef int (*open_fn)(const char*, int, ...);

static int fail_now(int flags) {
    static int read_opens;
    const char* fail_at = getenv("ZANDREL_FAIL_READ_OPEN");
    return fail_at != NULL && (flags & O_ACCMODE) == O_RDONLY && ++read_opens == atoi(fail_at);
}

static int forward(const char* symbol, const char* name, int flags, mode_t mode) {
    open_fn real;
    *(void**)(&real) = dlsym(RTLD_NEXT, symbol);
    if (fail_now(flags)) {
        errno = EACCES;
        return -1;
    }
    return real(name, flags, mode);
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
}

__attribute__((visibility("default"))) int open(const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("open", name, flags, mode);
}

__attribute__((visibility("default"))) int open64(const char* name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return forward("open64", name, flags, mode);
}
