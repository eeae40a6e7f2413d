# The folder layering of the sources, read from their includes.
zandrel_test_binary(zandrel_layering_tests layering/include_layers_test.cpp)
target_compile_definitions(zandrel_layering_tests PRIVATE ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(zandrel_layering_tests PROPERTIES TIMEOUT 60 DISCOVERY_TIMEOUT 60)
