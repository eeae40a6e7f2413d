# The serial line against real pseudo-terminals the tests drive themselves.
zandrel_test_binary(zandrel_serial_tests devices/serial_line_test.cpp)
gtest_discover_tests(zandrel_serial_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)
