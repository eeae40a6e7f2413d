# The IForce driver's tick exchange against hapsim, beside a raw pseudo-terminal round trip.
zandrel_benchmark(bench_iforce iforce_bench.cpp)
target_compile_definitions(bench_iforce PRIVATE ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET hapsim)
    add_dependencies(bench_iforce hapsim)
    target_compile_definitions(bench_iforce PRIVATE ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>")
endif()
