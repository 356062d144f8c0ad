/* Preloaded into Pelgrin by the export tests: looks the suite's routines up by their plain names
 * in the running executable and calls them, as another tool of the suite would. Compiled as C,
 * so it also shows that Zandrel_LiDAR.h is a C header. */
#define _GNU_SOURCE
#include "Zandrel_LiDAR.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Declares `p_name`, a pointer of the routine's own type, bound to the symbol found by name. */
#define BIND(name)                                                                                 \
    __typeof__(&name) p_##name = NULL;                                                             \
    *(void**)(&p_##name) = dlsym(RTLD_DEFAULT, #name)

__attribute__((constructor)) static void probe(void) {
    const char* las = getenv("ZANDREL_PROBE");
    if (las == NULL) {
        return;
    }
    /* The names to look up, separated by blanks. */
    const char* names = getenv("ZANDREL_PROBE_NAMES");
    while (names != NULL && *names != '\0') {
        char name[64];
        size_t length = strcspn(names, " ");
        if (length > 0 && length < sizeof name) {
            memcpy(name, names, length);
            name[length] = '\0';
            printf("%s %s\n", name, dlsym(RTLD_DEFAULT, name) ? "found" : "missing");
        }
        names += length;
        names += strspn(names, " ");
    }
    BIND(check_file_extension);
    BIND(file_access);
    BIND(check_las);
    BIND(error_msg);
    if (p_check_file_extension && p_file_access && p_check_las && p_error_msg) {
        printf("check_file_extension %d\n", p_check_file_extension("a.las", "las"));
        printf("file_access %d\n", p_file_access(las));
        printf("check_las %d\n", p_check_las(las));
        p_error_msg(3, las);
    }
    {
        BIND(l_quicksort);
        BIND(initialize_header12);
        BIND(check_YN);
        int32_t keys[3] = {3, 1, 2};
        int32_t ind[3] = {0, 1, 2};
        LAS12Header h;
        memset(&h, 0xFF, sizeof h);
        if (p_l_quicksort && p_initialize_header12 && p_check_YN) {
            p_l_quicksort(keys, 3, ind);
            p_initialize_header12(&h);
            printf("l_quicksort %d %d %d / %d %d %d\n", keys[0], keys[1], keys[2], ind[0], ind[1],
                   ind[2]);
            printf("initialize_header12 %.4s %u.%u %s\n", h.LASF, h.VersionMajor, h.VersionMinor,
                   h.GeneratingSoftware);
            printf("check_YN %d\n", p_check_YN("y"));
        }
    }
    fflush(stdout);
    _exit(0);
}
