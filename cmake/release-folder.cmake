# Fills the release folder DIR with FILES (a list), and nothing else, and
# writes SHA256SUMS over them, in order of name, in the form that
# `sha256sum -c SHA256SUMS` checks.
#   cmake -D DIR=... -D FILES=a;b;c -P release-folder.cmake
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(names "")
foreach(path IN LISTS FILES)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "release-folder.cmake: ${path} was not made")
  endif()
  file(COPY ${path} DESTINATION ${DIR})
  get_filename_component(name ${path} NAME)
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(sums "")
foreach(name IN LISTS names)
  file(SHA256 ${DIR}/${name} sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${DIR}/SHA256SUMS "${sums}")
list(LENGTH names count)
message(STATUS "${count} files and SHA256SUMS in ${DIR}")
