
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/tests/cipher_test.cpp" "tests/CMakeFiles/zel_tests.dir/cipher_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/cipher_test.cpp.o.d"
  "/work/main/tests/cli_test.cpp" "tests/CMakeFiles/zel_tests.dir/cli_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/cli_test.cpp.o.d"
  "/work/main/tests/filecodec_test.cpp" "tests/CMakeFiles/zel_tests.dir/filecodec_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/filecodec_test.cpp.o.d"
  "/work/main/tests/interrupt_test.cpp" "tests/CMakeFiles/zel_tests.dir/interrupt_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/interrupt_test.cpp.o.d"
  "/work/main/tests/key_register_test.cpp" "tests/CMakeFiles/zel_tests.dir/key_register_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/key_register_test.cpp.o.d"
  "/work/main/tests/pass_runner.cpp" "tests/CMakeFiles/zel_tests.dir/pass_runner.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/pass_runner.cpp.o.d"
  "/work/main/tests/progress_test.cpp" "tests/CMakeFiles/zel_tests.dir/progress_test.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/progress_test.cpp.o.d"
  "/work/main/tests/run_binary.cpp" "tests/CMakeFiles/zel_tests.dir/run_binary.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/run_binary.cpp.o.d"
  "/work/main/tests/temp_dir.cpp" "tests/CMakeFiles/zel_tests.dir/temp_dir.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/temp_dir.cpp.o.d"
  "/work/main/tests/vectors.cpp" "tests/CMakeFiles/zel_tests.dir/vectors.cpp.o" "gcc" "tests/CMakeFiles/zel_tests.dir/vectors.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  "/work/main/build/CMakeFiles/zel_core.dir/DependInfo.cmake"
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
