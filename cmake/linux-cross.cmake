# Cross-compiling for Linux on another Debian architecture, with Debian's
# cross compilers (g++-<triple>), for every architecture in the table:
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake -DTHREADLIST_ARCH=armhf
# The presets named after the architectures set both. Where the
# architecture's qemu-user program is installed, the tests run under it,
# with the cross C library as the root it loads shared libraries from.

# Debian's name, the GNU triple of its cross compiler, the processor as
# uname -m names it, and qemu-user's program for it: one row of
# cmake/architectures.txt, every row but the native one.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt threadlist_cross_table REGEX "^[^#]")
list(FILTER threadlist_cross_table EXCLUDE REGEX " -[ ]*$")

# The toolchain file is read again for every check the configure step
# compiles; those projects get the architecture through this list.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES THREADLIST_ARCH)
set(threadlist_cross_found "")
foreach(row IN LISTS threadlist_cross_table)
  string(REGEX MATCHALL "[^ ]+" row "${row}")
  list(GET row 0 arch)
  if(arch STREQUAL "${THREADLIST_ARCH}")
    set(threadlist_cross_found ${row})
  endif()
  list(APPEND threadlist_cross_names ${arch})
endforeach()
if(NOT threadlist_cross_found)
  list(JOIN threadlist_cross_names ", " threadlist_cross_names)
  message(FATAL_ERROR "cmake/linux-cross.cmake: set THREADLIST_ARCH to one of ${threadlist_cross_names} "
                      "(it is \"${THREADLIST_ARCH}\")")
endif()
list(GET threadlist_cross_found 1 THREADLIST_TRIPLE)
list(GET threadlist_cross_found 2 CMAKE_SYSTEM_PROCESSOR)
list(GET threadlist_cross_found 3 threadlist_qemu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${THREADLIST_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${THREADLIST_TRIPLE}-g++)
set(THREADLIST_SYSROOT /usr/${THREADLIST_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${THREADLIST_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(THREADLIST_QEMU_${THREADLIST_ARCH} ${threadlist_qemu})
  if(THREADLIST_QEMU_${THREADLIST_ARCH})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${THREADLIST_QEMU_${THREADLIST_ARCH}} -L ${THREADLIST_SYSROOT})
  endif()
endif()
