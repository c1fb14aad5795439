/* A shared object that leaves a mark when any program loads it: the file
 * "<its own path>.loaded". Tests offer it as an OpenVPN "plugin" in hostile
 * profiles; the mark must never appear. */

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void leave_mark(void) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&leave_mark), &info) == 0 || info.dli_fname == nullptr) {
        return;
    }
    char mark[4096];
    snprintf(mark, sizeof mark, "%s.loaded", info.dli_fname);
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        close(fd);
    }
}
