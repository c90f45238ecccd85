/* Loads the C library by its SONAME path in a process that has no Python, and calls into it: the
 * library must need nothing a native host does not have. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "tindervox/tindervox.h"

/* Opens the library named by the one argument, resolves its version function, checks the answer,
   then searches the process's own memory map for libpython. The map is read after the load and the
   call and before the library is closed, so it shows whatever either brought in. Wrong usage exits
   with 2, a failed check with 1, success with 0. */
static int python_loaded(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    /* A map that cannot be opened counts as Python being loaded, so the check fails instead of
       passing unseen. */
    if (maps == NULL) return 1;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, "libpython") != NULL) found = 1;
    }
    fclose(maps);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path of libtindervox.so.1>\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    typedef TdvSessionStatus (*GetVersion)(TdvAbiVersion*);
    GetVersion get_version;
    void* symbol = dlsym(library, "tdv_session_abi_get_version");
    /* ISO C defines no conversion from an object pointer to a function pointer, so the pointer's
       bytes are copied. */
    memcpy(&get_version, &symbol, sizeof get_version);
    if (get_version == NULL) {
        fprintf(stderr, "tdv_session_abi_get_version is missing: %s\n", dlerror());
        return 1;
    }
    TdvAbiVersion version;
    memset(&version, 0, sizeof version);
    const TdvSessionStatus status = get_version(&version);
    if (status != TDV_STATUS_OK || version.struct_size != 8 || version.abi_major != 1 || version.abi_minor != 1) {
        fprintf(stderr, "unexpected version answer: status %llu, {%u, %u, %u}\n", (unsigned long long)status,
                (unsigned)version.struct_size, (unsigned)version.abi_major, (unsigned)version.abi_minor);
        return 1;
    }
    if (python_loaded()) {
        fprintf(stderr, "loading the C library brought libpython into the process\n");
        return 1;
    }
    dlclose(library);
    puts("dlopen face: ok");
    return 0;
}
