# The whole release in one build (the `dist` presets): for every Linux
# architecture in cmake/architectures.txt a static, stripped build's
# archive (cmake/archive.cmake) and the Debian package of its package-ARCH
# preset, the Windows zip of the windows preset, and SHA256SUMS over all
# of them, gathered in THREADLIST_RELEASE_DIR. Each is a build of its own,
# one job at a time (no make jobserver reaches it); `-j N` runs N of them
# at a time.
include(ExternalProject)
set(THREADLIST_RELEASE_DIR ${CMAKE_BINARY_DIR}/threadlist-${PROJECT_VERSION})
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures.txt rows REGEX "^[^#]")
set(release_steps "")
set(release_files "")
# A build that a preset describes, in the preset's own folder, then its
# package.
function(threadlist_preset_package name preset package)
  ExternalProject_Add(${name}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${PROJECT_SOURCE_DIR}/build/${preset}
    CONFIGURE_COMMAND ${CMAKE_COMMAND} -S <SOURCE_DIR> --preset ${preset}
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS ${CMAKE_COMMAND} --build <BINARY_DIR>
    INSTALL_COMMAND ${CMAKE_COMMAND} -E chdir <SOURCE_DIR> ${CMAKE_CPACK_COMMAND} --preset ${preset}
    BUILD_ALWAYS ON)
  set(release_steps ${release_steps} ${name} PARENT_SCOPE)
  set(release_files ${release_files} ${PROJECT_SOURCE_DIR}/build/${preset}/${package} PARENT_SCOPE)
endfunction()
foreach(row IN LISTS rows)
  string(REGEX MATCHALL "[^ ]+" row "${row}")
  list(GET row 0 arch)
  list(GET row 3 qemu)
  set(args -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTHREADLIST_STATIC=ON -DTHREADLIST_WERROR=ON
           -DTHREADLIST_ARCH=${arch})
  if(NOT qemu STREQUAL "-")
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-cross.cmake)
  endif()
  ExternalProject_Add(archive-${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/static-${arch}
    CMAKE_ARGS ${args}
    BUILD_COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS ${CMAKE_COMMAND} --build <BINARY_DIR> --target archive
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  list(APPEND release_steps archive-${arch})
  list(APPEND release_files ${CMAKE_BINARY_DIR}/static-${arch}/threadlist-${PROJECT_VERSION}-${arch}-linux.tar.gz)
  threadlist_preset_package(deb-${arch} package-${arch} threadlist_${PROJECT_VERSION}_${arch}.deb)
endforeach()
threadlist_preset_package(zip-windows windows threadlist-${PROJECT_VERSION}-windows-x86_64.zip)

add_custom_target(release ALL
  COMMAND ${CMAKE_COMMAND} -D DIR=${THREADLIST_RELEASE_DIR} "-D FILES=${release_files}"
          -P ${CMAKE_CURRENT_LIST_DIR}/release-folder.cmake
  COMMENT "The release, with SHA256SUMS: ${THREADLIST_RELEASE_DIR}"
  VERBATIM)
add_dependencies(release ${release_steps})
