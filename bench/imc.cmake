# The motion-controller driver's tick exchange against hapsim, beside a raw pseudo-terminal round
# trip, and the TIMER servo rate it reaches.
zandrel_benchmark(bench_imc imc_bench.cpp)
target_compile_definitions(bench_imc PRIVATE ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(TARGET hapsim)
    add_dependencies(bench_imc hapsim)
    target_compile_definitions(bench_imc PRIVATE ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>")
endif()
