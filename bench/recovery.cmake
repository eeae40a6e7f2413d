# HAP_GetPos while the device on hapsim recovers from a fault, beside the no-fault calls, in-process
# and through haphost.
if(TARGET hapsim)
    zandrel_benchmark(bench_recovery recovery_bench.cpp)
    add_dependencies(bench_recovery hapsim haphost)
    target_compile_definitions(bench_recovery PRIVATE
        ZANDREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        ZANDREL_HAPSIM_PATH="$<TARGET_FILE:hapsim>"
        ZANDREL_HAPHOST="$<TARGET_FILE:haphost>")
endif()
