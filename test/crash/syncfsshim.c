/* Loaded with LD_PRELOAD into a program whose folder lives on halvik-crashfs:
 * a FUSE server never hears of syncfs(2), so the call is passed on to it as a
 * request it does hear, before the real call. On any other file system the
 * request fails and nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/xattr.h>

int syncfs(int fd)
{
    static int (*real)(int);
    char answer[32];
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
    fgetxattr(fd, "user.crashfs.syncfs", answer, sizeof answer);
    return real(fd);
}
