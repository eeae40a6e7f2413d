# The event-interface driver on hapsim's emulated wheel (a FUSE file). The emulator's file takes the
# event interface's ioctls as FUSE restricted ioctls; the small library below completes the effect
# ids they cannot carry back, linked into the tests and preloaded into programs run on the wheel.
add_library(evdev_effect_id SHARED support/evdev_effect_id.c)
target_include_directories(evdev_effect_id PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(evdev_effect_id PRIVATE ${CMAKE_DL_LIBS})

if(TARGET hapsim)
    zandrel_test_binary(zandrel_evdev_tests devices/evdev_test.cpp)
    target_link_libraries(zandrel_evdev_tests PRIVATE evdev_effect_id)
    add_dependencies(zandrel_evdev_tests hapsim)
    target_compile_definitions(zandrel_evdev_tests PRIVATE
        ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
        ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    gtest_discover_tests(zandrel_evdev_tests PROPERTIES TIMEOUT 60 LABELS hapsim DISCOVERY_TIMEOUT 60)
endif()
