/* Test support, loaded into the tests and preloaded into programs run on hapsim's emulated event
 * device: it carries across what FUSE restricted ioctls cannot, so the driver runs unchanged.
 * A new effect uploaded with EVIOCSFF gets its id from the emulator's private ioctl (the kernel
 * writes it back into the caller's record), and EVIOCRMFF, whose id travels by value, goes as the
 * emulator's erase-by-address. On any other file both ioctls pass through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/input.h>
#include <stdarg.h>
#include <sys/ioctl.h>

#include "hapsim/evdev_private.h"

typedef int (*IoctlFunction)(int, unsigned long, ...);

static IoctlFunction Real(void) {
    /* Atomic: the servo thread and the application's thread may both make the first call. */
    static IoctlFunction real;
    IoctlFunction r = __atomic_load_n(&real, __ATOMIC_ACQUIRE);
    if (!r) {
        r = (IoctlFunction)dlsym(RTLD_NEXT, "ioctl");
        __atomic_store_n(&real, r, __ATOMIC_RELEASE);
    }
    return r;
}

static int IsEmulated(int fd) {
    int id;
    const int saved = errno;
    const int r = Real()(fd, HAPSIM_EVDEV_LAST_EFFECT_ID, &id);
    errno = saved;
    return r == 0;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (request == EVIOCRMFF && IsEmulated(fd)) {
        int id = (int)(long)arg;
        return Real()(fd, HAPSIM_EVDEV_ERASE_EFFECT, &id);
    }
    const int r = Real()(fd, request, arg);
    if (r == 0 && request == EVIOCSFF && arg && ((struct ff_effect *)arg)->id == -1) {
        int id;
        const int saved = errno;
        if (Real()(fd, HAPSIM_EVDEV_LAST_EFFECT_ID, &id) == 0) ((struct ff_effect *)arg)->id = (__s16)id;
        errno = saved;
    }
    return r;
}
