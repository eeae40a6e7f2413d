// The X11 pointer, with libX11 loaded at run time.
// (placeholder: being written)

