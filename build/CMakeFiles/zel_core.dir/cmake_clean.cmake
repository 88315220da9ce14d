file(REMOVE_RECURSE
  "CMakeFiles/zel_core.dir/cipher/bitslice_kernel.cpp.o"
  "CMakeFiles/zel_core.dir/cipher/bitslice_kernel.cpp.o.d"
  "CMakeFiles/zel_core.dir/cipher/block_cipher.cpp.o"
  "CMakeFiles/zel_core.dir/cipher/block_cipher.cpp.o.d"
  "CMakeFiles/zel_core.dir/cipher/key_register.cpp.o"
  "CMakeFiles/zel_core.dir/cipher/key_register.cpp.o.d"
  "CMakeFiles/zel_core.dir/cipher/reference.cpp.o"
  "CMakeFiles/zel_core.dir/cipher/reference.cpp.o.d"
  "CMakeFiles/zel_core.dir/cli/key_setting.cpp.o"
  "CMakeFiles/zel_core.dir/cli/key_setting.cpp.o.d"
  "CMakeFiles/zel_core.dir/cli/progress.cpp.o"
  "CMakeFiles/zel_core.dir/cli/progress.cpp.o.d"
  "CMakeFiles/zel_core.dir/cli/run.cpp.o"
  "CMakeFiles/zel_core.dir/cli/run.cpp.o.d"
  "CMakeFiles/zel_core.dir/filecodec/chunk_pipeline.cpp.o"
  "CMakeFiles/zel_core.dir/filecodec/chunk_pipeline.cpp.o.d"
  "CMakeFiles/zel_core.dir/filecodec/passes.cpp.o"
  "CMakeFiles/zel_core.dir/filecodec/passes.cpp.o.d"
  "CMakeFiles/zel_core.dir/platform/cpu.cpp.o"
  "CMakeFiles/zel_core.dir/platform/cpu.cpp.o.d"
  "CMakeFiles/zel_core.dir/platform/file_io.cpp.o"
  "CMakeFiles/zel_core.dir/platform/file_io.cpp.o.d"
  "CMakeFiles/zel_core.dir/platform/interrupt.cpp.o"
  "CMakeFiles/zel_core.dir/platform/interrupt.cpp.o.d"
  "CMakeFiles/zel_core.dir/platform/io_faults.cpp.o"
  "CMakeFiles/zel_core.dir/platform/io_faults.cpp.o.d"
  "libzel_core.a"
  "libzel_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/zel_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
