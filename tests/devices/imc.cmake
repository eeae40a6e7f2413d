# The motion-controller driver: its configuration keys, and both protocols against hapsim on real
# pseudo-terminals.
zandrel_test_binary(zandrel_imc_parse_tests devices/imc_parse_test.cpp)
gtest_discover_tests(zandrel_imc_parse_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)

if(TARGET hapsim)
    foreach(name imc imc_old imc_servo)
        zandrel_test_binary(zandrel_${name}_tests devices/${name}_test.cpp)
        add_dependencies(zandrel_${name}_tests hapsim)
        target_compile_definitions(zandrel_${name}_tests PRIVATE
            ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
            ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
        gtest_discover_tests(zandrel_${name}_tests PROPERTIES TIMEOUT 120 LABELS hapsim DISCOVERY_TIMEOUT 60)
    endforeach()
endif()
