# The release archive of a static Linux build, for users of any Linux
# distribution: threadlist-VERSION-ARCH-linux.tar.gz, which holds one
# folder of that name with the stripped binary, the man page, README.md
# and LICENSE. ARCH is Debian's name for the architecture
# (cmake/architectures.txt): THREADLIST_ARCH, or else the row of this
# build's processor. `cmake --build DIR --target archive` makes it in DIR;
# cmake/release.cmake makes every architecture's.
set(threadlist_archive_arch "${THREADLIST_ARCH}")
if(NOT threadlist_archive_arch)
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt rows REGEX "^[^#]")
  foreach(row IN LISTS rows)
    string(REGEX MATCHALL "[^ ]+" row "${row}")
    list(GET row 0 arch)
    list(GET row 2 processor)
    if(processor STREQUAL CMAKE_SYSTEM_PROCESSOR AND NOT threadlist_archive_arch)
      set(threadlist_archive_arch ${arch})
    endif()
  endforeach()
endif()
if(threadlist_archive_arch AND CMAKE_STRIP)
  set(THREADLIST_ARCHIVE_NAME threadlist-${PROJECT_VERSION}-${threadlist_archive_arch}-linux)
  add_custom_command(
    OUTPUT ${THREADLIST_ARCHIVE_NAME}.tar.gz
    COMMAND ${CMAKE_COMMAND} -D NAME=${THREADLIST_ARCHIVE_NAME} -D BINARY=$<TARGET_FILE:threadlist>
            -D STRIP=${CMAKE_STRIP} -D SOURCE=${PROJECT_SOURCE_DIR} -D EPOCH=${THREADLIST_SOURCE_DATE_EPOCH}
            -P ${CMAKE_CURRENT_LIST_DIR}/make-archive.cmake
    DEPENDS threadlist ${CMAKE_CURRENT_LIST_DIR}/make-archive.cmake docs/threadlist.1 README.md LICENSE
    VERBATIM)
  add_custom_target(archive DEPENDS ${THREADLIST_ARCHIVE_NAME}.tar.gz)
endif()
