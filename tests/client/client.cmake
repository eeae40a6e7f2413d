# The client's calls and refusals in-process: setup files and lines, the device I/O calls, and the
# client's faults (a second in-process open, the trace, the sample tables across a start).
zandrel_test_binary(zandrel_client_tests
    ${CMAKE_CURRENT_LIST_DIR}/setup_calls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_io_calls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_faults_test.cpp)
gtest_discover_tests(zandrel_client_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)
