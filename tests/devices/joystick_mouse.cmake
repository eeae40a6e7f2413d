# The joystick on FIFOs of js_event records and the mouse on an X server of the test's own (Xvfb);
# the messages of every driver's failed open.
zandrel_test_binary(zandrel_joystick_mouse_tests
    devices/joystick_test.cpp
    devices/mouse_test.cpp
    devices/open_errors_test.cpp
)
target_compile_definitions(zandrel_joystick_mouse_tests PRIVATE ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(zandrel_joystick_mouse_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# libX11 is loaded at run time only: the library must load on a machine without X.
add_test(NAME mouse.LibraryDoesNotLinkX11
    COMMAND sh -c "readelf -d \"$1\" | grep -q NEEDED && ! readelf -d \"$1\" | grep -q 'libX11'" sh $<TARGET_FILE:zandrel>)
