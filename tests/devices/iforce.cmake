# The IForce driver and the force/torque sensor control on real pseudo-terminals: byte-exact cases
# against a device end the tests drive, the rest against hapsim.
zandrel_test_binary(zandrel_iforce_tests
    devices/iforce_test.cpp
    controls/force_torque_test.cpp
)
target_compile_definitions(zandrel_iforce_tests PRIVATE ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET hapsim)
    add_dependencies(zandrel_iforce_tests hapsim)
    target_compile_definitions(zandrel_iforce_tests PRIVATE ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>")
endif()
gtest_discover_tests(zandrel_iforce_tests PROPERTIES TIMEOUT 60 LABELS iforce DISCOVERY_TIMEOUT 60)
