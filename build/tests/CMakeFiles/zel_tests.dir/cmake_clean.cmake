file(REMOVE_RECURSE
  "CMakeFiles/zel_tests.dir/cipher_test.cpp.o"
  "CMakeFiles/zel_tests.dir/cipher_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/cli_test.cpp.o"
  "CMakeFiles/zel_tests.dir/cli_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/filecodec_test.cpp.o"
  "CMakeFiles/zel_tests.dir/filecodec_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/interrupt_test.cpp.o"
  "CMakeFiles/zel_tests.dir/interrupt_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/key_register_test.cpp.o"
  "CMakeFiles/zel_tests.dir/key_register_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/pass_runner.cpp.o"
  "CMakeFiles/zel_tests.dir/pass_runner.cpp.o.d"
  "CMakeFiles/zel_tests.dir/progress_test.cpp.o"
  "CMakeFiles/zel_tests.dir/progress_test.cpp.o.d"
  "CMakeFiles/zel_tests.dir/run_binary.cpp.o"
  "CMakeFiles/zel_tests.dir/run_binary.cpp.o.d"
  "CMakeFiles/zel_tests.dir/temp_dir.cpp.o"
  "CMakeFiles/zel_tests.dir/temp_dir.cpp.o.d"
  "CMakeFiles/zel_tests.dir/vectors.cpp.o"
  "CMakeFiles/zel_tests.dir/vectors.cpp.o.d"
  "zel_tests"
  "zel_tests.pdb"
  "zel_tests[1]_tests.cmake"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zel_tests.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
