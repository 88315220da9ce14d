# Cross build of the native Windows console program with Debian's MinGW-w64 compilers
# in their POSIX-thread variant (g++-mingw-w64-<arch>-posix): its C++ runtime is built
# on winpthreads, which gives the std::mutex and std::condition_variable the passes
# wait on their Windows implementation; the threads themselves start through
# platform/thread.h, on _beginthreadex. Everything is linked statically, so zel.exe
# needs no DLL beside it, and zel.dll none but the system's. No tests are built here:
# the Linux test build runs this program under Wine. The toolchain files of the two
# widths set MINGW_TRIPLET and the processor, then include this.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No link time in the files' headers, so that the same source gives the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
# GCC for Windows does not keep the stack aligned to 32 bytes for AVX values it spills
# there; unaligned moves make such a spill safe, at no cost on AVX2 processors.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
