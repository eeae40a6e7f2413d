# The contact scene's cost per servo tick against polygon count and sub-steps.
zandrel_benchmark(bench_ve ve_bench.cpp)
