# Read by cpack (CPACK_PROJECT_CONFIG_FILE) before it packs.
#
# The time stamp of every file in the package, and of the Windows
# executable that cpack strips, is SOURCE_DATE_EPOCH's where the
# environment sets it, else the one the configure step took from the last
# commit (cmake/source-date-epoch.cmake), so that the same source gives
# the same package, byte for byte, wherever and whenever it is built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_THREADLIST_SOURCE_DATE_EPOCH})
endif()
# A cross build's Debian package: its Depends, from the binary.
if(CPACK_THREADLIST_CROSS_DEPENDS)
  include(${CMAKE_CURRENT_LIST_DIR}/cross-depends.cmake)
endif()
