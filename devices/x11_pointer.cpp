// The X11 pointer through libX11 resolved with dlopen: the few types and calls it needs are declared
// here from the X protocol's published interface, so the build needs no X development files.
#include "devices/x11_pointer.h"

#include <dlfcn.h>

namespace {

using XWindow = unsigned long;
using XBool = int;

// Button state bits of a pointer query's mask.
constexpr unsigned kButton1Mask = 1u << 8;  // left
constexpr unsigned kButton3Mask = 1u << 10; // right

using IOErrorHandler = int (*)(void *display);

struct X11Api {
    void *(*OpenDisplay)(const char *name) = nullptr;
    int (*CloseDisplay)(void *display) = nullptr;
    int (*DefaultScreen)(void *display) = nullptr;
    int (*DisplayWidth)(void *display, int screen) = nullptr;
    int (*DisplayHeight)(void *display, int screen) = nullptr;
    XWindow (*RootWindow)(void *display, int screen) = nullptr;
    XBool (*QueryPointer)(void *display, XWindow w, XWindow *root, XWindow *child, int *rootX, int *rootY,
                          int *winX, int *winY, unsigned *mask) = nullptr;
    // Both present from libX11 1.7 on. Without them a broken connection ends the process, as libX11
    // does for every program that sets no handler.
    IOErrorHandler (*SetIOErrorHandler)(IOErrorHandler handler) = nullptr;
    void (*SetIOErrorExitHandler)(void *display, void (*handler)(void *, void *), void *data) = nullptr;
    bool complete = false;
};

template <class F> bool Resolve(void *lib, const char *name, F &f) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
}

// The library is loaded once and kept: unloading libX11 while it may still hold process state is
// not safe, and a second open would only find the same library.
const X11Api &Api() {
    static const X11Api api = [] {
        X11Api a;
        void *lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return a;
        a.complete =
            Resolve(lib, "XOpenDisplay", a.OpenDisplay) && Resolve(lib, "XCloseDisplay", a.CloseDisplay) &&
            Resolve(lib, "XDefaultScreen", a.DefaultScreen) &&
            Resolve(lib, "XDisplayWidth", a.DisplayWidth) &&
            Resolve(lib, "XDisplayHeight", a.DisplayHeight) && Resolve(lib, "XRootWindow", a.RootWindow) &&
            Resolve(lib, "XQueryPointer", a.QueryPointer);
        if (!Resolve(lib, "XSetIOErrorHandler", a.SetIOErrorHandler) ||
            !Resolve(lib, "XSetIOErrorExitHandler", a.SetIOErrorExitHandler))
            a.SetIOErrorHandler = nullptr, a.SetIOErrorExitHandler = nullptr;
        return a;
    }();
    return api;
}

// libX11's default handler for a broken connection prints and exits; its handler is one for the
// whole process. Ours returns for the pointer's own connection (libX11 then calls the connection's
// exit handler, ConnectionLost) and hands every other connection to the handler it replaced.
std::atomic<void *> pointerDisplay{nullptr};
std::atomic<IOErrorHandler> replacedHandler{nullptr};

int PointerIOError(void *display) {
    if (display == pointerDisplay.load()) return 0;
    const IOErrorHandler previous = replacedHandler.load();
    return previous ? previous(display) : 0;
}

void InstallIOErrorHandler(const X11Api &x) {
    static const bool installed = [&x] {
        replacedHandler.store(x.SetIOErrorHandler(PointerIOError));
        return true;
    }();
    (void)installed;
}

} // namespace

void X11Pointer::ConnectionLost(void *, void *self) {
    // Returning here, instead of exiting, leaves the connection marked broken: later calls on it fail
    // at once, and the pointer stops asking.
    static_cast<X11Pointer *>(self)->lost_.store(true);
}

X11Pointer::OpenResult X11Pointer::Open() {
    const X11Api &x = Api();
    if (!x.complete) return kNoLibrary;
    if (display_) return kOpened;
    display_ = x.OpenDisplay(nullptr);
    if (!display_) return kNoDisplay;
    lost_.store(false);
    if (x.SetIOErrorExitHandler) {
        InstallIOErrorHandler(x);
        pointerDisplay.store(display_);
        x.SetIOErrorExitHandler(display_, ConnectionLost, this);
    }
    screen_ = x.DefaultScreen(display_);
    root_ = x.RootWindow(display_, screen_);
    return kOpened;
}

X11Pointer::~X11Pointer() {
    if (!display_) return;
    Api().CloseDisplay(display_);
    void *mine = display_;
    pointerDisplay.compare_exchange_strong(mine, nullptr);
}

bool X11Pointer::Query(PointerSample *out) {
    if (!display_ || lost_.load()) return false;
    XWindow root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!Api().QueryPointer(display_, root_, &root, &child, &rootX, &rootY, &winX, &winY, &mask))
        return false;
    if (lost_.load()) return false;
    out->x = rootX;
    out->y = rootY;
    out->left = (mask & kButton1Mask) != 0;
    out->right = (mask & kButton3Mask) != 0;
    return true;
}

bool X11Pointer::ScreenSize(int *width, int *height) const {
    if (!display_ || lost_.load()) return false;
    *width = Api().DisplayWidth(display_, screen_);
    *height = Api().DisplayHeight(display_, screen_);
    return true;
}
