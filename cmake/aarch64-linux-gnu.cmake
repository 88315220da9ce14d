# Cross build for 64-bit ARM Linux; the tests run under qemu-aarch64 (Debian's
# qemu-user), which ctest starts for every test binary. The compiler is clang aimed at
# the target, over Debian's arm64 cross runtime (libstdc++-12-dev-arm64-cross,
# binutils-aarch64-linux-gnu): Debian's g++-aarch64-linux-gnu cannot be installed
# beside g++-multilib, clang can.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ZEL_TARGET aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${ZEL_TARGET})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${ZEL_TARGET})

set(ZEL_SYSROOT /usr/${ZEL_TARGET})
set(CMAKE_FIND_ROOT_PATH ${ZEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A full path: the command-line tests start the program through it with execve.
find_program(ZEL_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEL_QEMU_AARCH64} -L ${ZEL_SYSROOT})
