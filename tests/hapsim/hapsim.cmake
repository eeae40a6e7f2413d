# hapsim, the simulated device: its command line, its command and link handling, the protocols it
# speaks on a real pseudo-terminal, its physics, faults and record.
zandrel_test_binary(hapsim_tests
    hapsim/hapsim_test.cpp
)
add_dependencies(hapsim_tests hapsim)
target_compile_definitions(hapsim_tests PRIVATE
    ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
    ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(hapsim_tests PROPERTIES TIMEOUT 60 LABELS hapsim DISCOVERY_TIMEOUT 60)
