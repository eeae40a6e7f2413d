# The virtual-environment controls: frames, gravity compensation, the pen and the contact scene,
# and a cross-check of the frame maths against an independent numpy implementation.
zandrel_test_binary(zandrel_ve_tests
    controls/ve_transforms_test.cpp
    controls/ve_contact_test.cpp
    controls/ve_search_test.cpp
)
gtest_discover_tests(zandrel_ve_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)

# Prints the library's frames, velocities and force distributions for scenes read from its input.
add_executable(ve_probe controls/ve_probe.cpp)
target_link_libraries(ve_probe PRIVATE zandrel_internal)
target_include_directories(ve_probe PRIVATE ${PROJECT_SOURCE_DIR})
zandrel_warnings(ve_probe)

# Debian's own interpreter, the one python3-numpy is installed for.
find_program(ZANDREL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(ZANDREL_SYSTEM_PYTHON)
    add_test(NAME ve.CrossCheck
        COMMAND ${ZANDREL_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/controls/ve_crosscheck.py $<TARGET_FILE:ve_probe>)
    # 77: numpy is missing, the check is skipped.
    set_tests_properties(ve.CrossCheck PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()

# The example scene on the dummy device (it writes and removes its own device files under /tmp).
add_test(NAME examples.ContactScene COMMAND contact_scene)
set_tests_properties(examples.ContactScene PROPERTIES TIMEOUT 60)
