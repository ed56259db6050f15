# Included by packaging/cpack-project.cmake, which cpack reads, for the
# Debian package of a dynamic cross build, such as arm64 built on amd64.
# dpkg-shlibdeps knows the libraries of the build machine only, so the
# package's Depends are worked out here from the binary itself, as
# Debian's libc6 symbols file would work them out: each symbol of version
# GLIBC_x.y needs libc6 x.y or later. The binary may need the C library
# and its dynamic loader, both in libc6, and nothing else; where it ever
# needs more, this stops the package.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
execute_process(COMMAND ${CPACK_THREADLIST_OBJDUMP} -p ${CPACK_THREADLIST_BINARY}
                OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${CPACK_THREADLIST_OBJDUMP} -p ${CPACK_THREADLIST_BINARY} failed")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
string(REGEX MATCHALL "required from [^\n:]+" required "${headers}")
foreach(library IN LISTS needed required)
  string(REGEX REPLACE "^(NEEDED|required from) +" "" library "${library}")
  # The C library, and the dynamic loader under each architecture's name:
  # ld-linux-x86-64.so.2, ld-linux.so.2 (i386), ld-linux-armhf.so.3,
  # ld.so.1 (MIPS), ld64.so.2 (ppc64el), ld64.so.1 (s390x) and the like.
  if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux(-[a-z0-9_-]+)?\\.so\\.[0-9]+|ld(64)?\\.so\\.[0-9]+)$")
    message(FATAL_ERROR "${CPACK_THREADLIST_BINARY} needs ${library}, which libc6 does not hold: "
                        "packaging/cross-depends.cmake must learn its package")
  endif()
endforeach()
if(NOT needed)
  message(FATAL_ERROR "${CPACK_THREADLIST_BINARY} needs no shared library: is it static?")
endif()
if(headers MATCHES "GLIBC_PRIVATE")
  message(FATAL_ERROR "${CPACK_THREADLIST_BINARY} uses private symbols of the C library")
endif()
string(REGEX MATCHALL "GLIBC_[0-9]+(\\.[0-9]+)+" versions "${headers}")
set(newest 0)
foreach(version IN LISTS versions)
  string(REPLACE "GLIBC_" "" version ${version})
  if(version VERSION_GREATER newest)
    set(newest ${version})
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${newest})")
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS} (from ${CPACK_THREADLIST_BINARY})")
