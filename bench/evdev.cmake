# The event-interface driver's tick exchange on hapsim's emulated wheel beside a raw exchange of the
# same read and EVIOCSFF update on the same file, and the cost of one update.
if(TARGET hapsim AND TARGET evdev_effect_id)
    zandrel_benchmark(bench_evdev evdev_bench.cpp)
    target_link_libraries(bench_evdev PRIVATE evdev_effect_id)
    add_dependencies(bench_evdev hapsim)
    target_compile_definitions(bench_evdev PRIVATE
        ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>")
endif()
