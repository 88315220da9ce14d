
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/cipher/bitslice_kernel.cpp" "CMakeFiles/zel_core.dir/cipher/bitslice_kernel.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cipher/bitslice_kernel.cpp.o.d"
  "/work/main/cipher/block_cipher.cpp" "CMakeFiles/zel_core.dir/cipher/block_cipher.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cipher/block_cipher.cpp.o.d"
  "/work/main/cipher/key_register.cpp" "CMakeFiles/zel_core.dir/cipher/key_register.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cipher/key_register.cpp.o.d"
  "/work/main/cipher/reference.cpp" "CMakeFiles/zel_core.dir/cipher/reference.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cipher/reference.cpp.o.d"
  "/work/main/cli/key_setting.cpp" "CMakeFiles/zel_core.dir/cli/key_setting.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cli/key_setting.cpp.o.d"
  "/work/main/cli/progress.cpp" "CMakeFiles/zel_core.dir/cli/progress.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cli/progress.cpp.o.d"
  "/work/main/cli/run.cpp" "CMakeFiles/zel_core.dir/cli/run.cpp.o" "gcc" "CMakeFiles/zel_core.dir/cli/run.cpp.o.d"
  "/work/main/filecodec/chunk_pipeline.cpp" "CMakeFiles/zel_core.dir/filecodec/chunk_pipeline.cpp.o" "gcc" "CMakeFiles/zel_core.dir/filecodec/chunk_pipeline.cpp.o.d"
  "/work/main/filecodec/passes.cpp" "CMakeFiles/zel_core.dir/filecodec/passes.cpp.o" "gcc" "CMakeFiles/zel_core.dir/filecodec/passes.cpp.o.d"
  "/work/main/platform/cpu.cpp" "CMakeFiles/zel_core.dir/platform/cpu.cpp.o" "gcc" "CMakeFiles/zel_core.dir/platform/cpu.cpp.o.d"
  "/work/main/platform/file_io.cpp" "CMakeFiles/zel_core.dir/platform/file_io.cpp.o" "gcc" "CMakeFiles/zel_core.dir/platform/file_io.cpp.o.d"
  "/work/main/platform/interrupt.cpp" "CMakeFiles/zel_core.dir/platform/interrupt.cpp.o" "gcc" "CMakeFiles/zel_core.dir/platform/interrupt.cpp.o.d"
  "/work/main/platform/io_faults.cpp" "CMakeFiles/zel_core.dir/platform/io_faults.cpp.o" "gcc" "CMakeFiles/zel_core.dir/platform/io_faults.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
