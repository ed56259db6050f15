# Cross-compiling for arm64 Linux with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Where qemu-aarch64 (qemu-user) is installed, the tests run under it, with
# the cross C library as the root it loads shared libraries from.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(THREADLIST_SYSROOT /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${THREADLIST_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(THREADLIST_QEMU_AARCH64 qemu-aarch64)
  if(THREADLIST_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${THREADLIST_QEMU_AARCH64} -L ${THREADLIST_SYSROOT})
  endif()
endif()
