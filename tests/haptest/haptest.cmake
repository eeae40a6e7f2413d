# haptest driven on a pseudo-terminal, and the configuration file lookup of HAP_Open.
zandrel_test_binary(zandrel_haptest_tests
    ${CMAKE_CURRENT_LIST_DIR}/haptest_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_lookup_test.cpp)
target_link_libraries(zandrel_haptest_tests PRIVATE util)
add_dependencies(zandrel_haptest_tests haptest)
target_compile_definitions(zandrel_haptest_tests PRIVATE
    ZANDREL_HAPTEST_PATH="$<TARGET_FILE:haptest>"
    ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(zandrel_haptest_tests PROPERTIES TIMEOUT 90 DISCOVERY_TIMEOUT 60)

# End to end on the simulated motion controller.
if(TARGET hapsim)
    zandrel_test_binary(zandrel_haptest_hapsim_tests ${CMAKE_CURRENT_LIST_DIR}/haptest_hapsim_test.cpp)
    target_link_libraries(zandrel_haptest_hapsim_tests PRIVATE util)
    add_dependencies(zandrel_haptest_hapsim_tests haptest hapsim evdev_effect_id)
    target_compile_definitions(zandrel_haptest_hapsim_tests PRIVATE
        ZANDREL_HAPTEST_PATH="$<TARGET_FILE:haptest>"
        ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
        ZANDREL_EVDEV_SHIM_PATH="$<TARGET_FILE:evdev_effect_id>"
        ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(zandrel_haptest_hapsim_tests PROPERTIES TIMEOUT 90 DISCOVERY_TIMEOUT 60)
endif()
