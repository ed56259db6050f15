# Makes NAME.tar.gz in the current folder from BINARY and the sources in
# SOURCE: one folder NAME with the binary (stripped with STRIP), the man
# page, README.md and LICENSE. The same files give the same bytes: names
# in order, every time stamp EPOCH, owner and group 0, modes from the
# files' kind alone (not the umask of the checkout), and no name or time
# in the gzip header.
#   cmake -D NAME=... -D BINARY=... -D STRIP=... -D SOURCE=... -D EPOCH=... -P make-archive.cmake
foreach(var NAME BINARY STRIP SOURCE EPOCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make-archive.cmake: -D ${var}=... is missing")
  endif()
endforeach()
file(REMOVE_RECURSE ${NAME} ${NAME}.tar.gz)
file(MAKE_DIRECTORY ${NAME})
execute_process(COMMAND ${STRIP} -o ${NAME}/threadlist ${BINARY} COMMAND_ERROR_IS_FATAL ANY)
file(COPY ${SOURCE}/docs/threadlist.1 ${SOURCE}/README.md ${SOURCE}/LICENSE DESTINATION ${NAME})
execute_process(
  COMMAND tar --create --format=gnu --sort=name --mtime=@${EPOCH} --owner=0 --group=0 --numeric-owner
          --mode=u=rwX,go=rX ${NAME}
  COMMAND gzip -9 -n
  OUTPUT_FILE ${NAME}.tar.gz.part
  COMMAND_ERROR_IS_FATAL ANY)
file(RENAME ${NAME}.tar.gz.part ${NAME}.tar.gz)
file(REMOVE_RECURSE ${NAME})
