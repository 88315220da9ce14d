# CMake generated Testfile for 
# Source directory: /work/main/bench
# Build directory: /work/main/build/bench
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
add_test([=[kernel_bench_smoke]=] "/work/main/build/bench/zel_kernel_bench" "--benchmark_min_time=0.01")
set_tests_properties([=[kernel_bench_smoke]=] PROPERTIES  _BACKTRACE_TRIPLES "/work/main/bench/CMakeLists.txt;13;add_test;/work/main/bench/CMakeLists.txt;0;")
