# haphost serving a simulated device to a client process that dies, or being stopped itself.
if(TARGET hapsim)
    zandrel_test_binary(zandrel_host_hapsim_tests ${CMAKE_CURRENT_LIST_DIR}/host_hapsim_test.cpp)
    add_dependencies(zandrel_host_hapsim_tests hapsim haphost)
    target_compile_definitions(zandrel_host_hapsim_tests PRIVATE
        ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
        ZANDREL_HAPHOST="$<TARGET_FILE:haphost>"
        ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(zandrel_host_hapsim_tests PROPERTIES TIMEOUT 60 LABELS hapsim DISCOVERY_TIMEOUT 60)
endif()
