# The client's calls and refusals: setup files and lines, the device I/O calls, the client's faults
# (a second in-process open, the trace, the sample tables across a start) and a host that stops
# answering (the real haphost, stopped by a signal).
zandrel_test_binary(zandrel_client_tests
    ${CMAKE_CURRENT_LIST_DIR}/setup_calls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/device_io_calls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client_faults_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reply_timeout_test.cpp)
add_dependencies(zandrel_client_tests haphost)
target_compile_definitions(zandrel_client_tests PRIVATE ZANDREL_HAPHOST="$<TARGET_FILE:haphost>")
gtest_discover_tests(zandrel_client_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# Allocation failures swept through a session: the binary replaces operator new, so it stands alone.
zandrel_test_binary(zandrel_allocation_tests ${CMAKE_CURRENT_LIST_DIR}/allocation_failure_test.cpp)
gtest_discover_tests(zandrel_allocation_tests PROPERTIES TIMEOUT 120 DISCOVERY_TIMEOUT 60)
