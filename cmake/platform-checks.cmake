# What the system offers the POSIX platform layer, found once at configure
# time and written into platform_config.h, which only src/platform_posix*
# reads. Each way that only some systems have sits beside the plain POSIX
# way that every system can take; THREADLIST_PLAIN_POSIX makes a Linux
# build take every plain way, so that the paths macOS and the BSDs take
# run here too. The checks compile and link against the target's own C
# library, in a cross build too.
include(CheckCXXSymbolExists)
include(CheckIncludeFileCXX)
include(CheckStructHasMember)

option(THREADLIST_PLAIN_POSIX
       "Take only the plain POSIX ways, as on macOS and the BSDs: no O_TMPFILE, copy_file_range, sendfile, \
file attribute ioctl, raw signal system calls or strerrordesc_np" OFF)

# Ways of this kind are left out of a plain build.
macro(threadlist_check_way variable symbol headers)
  if(THREADLIST_PLAIN_POSIX)
    set(${variable} 0)
  else()
    check_cxx_symbol_exists(${symbol} "${headers}" ${variable}_FOUND)
    if(${variable}_FOUND)
      set(${variable} 1)
    else()
      set(${variable} 0)
    endif()
  endif()
endmacro()

# The spool: an unnamed file from the start (O_TMPFILE), else a named one
# removed at once (mkostemp, or mkstemp and FD_CLOEXEC).
threadlist_check_way(THREADLIST_HAVE_O_TMPFILE O_TMPFILE fcntl.h)
check_cxx_symbol_exists(mkostemp "stdlib.h;unistd.h" THREADLIST_HAVE_MKOSTEMP)
# The copy into out.txt inside the system: copy_file_range (Linux, FreeBSD
# 13), then Linux's sendfile between files; else read and write.
threadlist_check_way(THREADLIST_HAVE_COPY_FILE_RANGE copy_file_range unistd.h)
check_include_file_cxx(sys/sendfile.h THREADLIST_HAVE_SYS_SENDFILE_H)
if(THREADLIST_HAVE_SYS_SENDFILE_H)
  threadlist_check_way(THREADLIST_HAVE_SENDFILE sendfile sys/sendfile.h)
else()
  set(THREADLIST_HAVE_SENDFILE 0)
endif()
# An out.txt that may only be appended to: Linux's file attributes, the
# BSDs' file flags, else a refused change of its open mode.
threadlist_check_way(THREADLIST_HAVE_FS_IOC_GETFLAGS FS_IOC_GETFLAGS "sys/ioctl.h;linux/fs.h")
check_struct_has_member("struct stat" st_flags sys/stat.h THREADLIST_HAVE_ST_FLAGS LANGUAGE CXX)
# Signals: Linux's own rt_sigprocmask and rt_sigaction, which reach the two
# or three signals the C library keeps for itself; else sigprocmask and
# sigaction.
threadlist_check_way(THREADLIST_HAVE_RAW_SIGNAL_CALLS SYS_rt_sigprocmask sys/syscall.h)
# Error texts: glibc's table, which a signal handler may read; else
# strerror_r.
threadlist_check_way(THREADLIST_HAVE_STRERRORDESC_NP strerrordesc_np string.h)
# When a file last changed: st_ctim (POSIX), or st_ctimespec (macOS).
check_struct_has_member("struct stat" st_ctim sys/stat.h THREADLIST_HAVE_ST_CTIM LANGUAGE CXX)

if(THREADLIST_PLAIN_POSIX)
  set(THREADLIST_PLAIN_POSIX_BUILD 1)
else()
  set(THREADLIST_PLAIN_POSIX_BUILD 0)
endif()
foreach(flag THREADLIST_HAVE_MKOSTEMP THREADLIST_HAVE_ST_FLAGS THREADLIST_HAVE_ST_CTIM)
  if(${flag})
    set(${flag} 1)
  else()
    set(${flag} 0)
  endif()
endforeach()

# The running executable's path, for the usage message: one file for each
# way, the build picks the system's.
check_cxx_symbol_exists(_NSGetExecutablePath mach-o/dyld.h THREADLIST_HAVE_NSGETEXECUTABLEPATH)
check_cxx_symbol_exists(KERN_PROC_PATHNAME "sys/types.h;sys/sysctl.h" THREADLIST_HAVE_KERN_PROC_PATHNAME)
if(THREADLIST_HAVE_NSGETEXECUTABLEPATH)
  set(THREADLIST_EXEPATH src/platform_posix_exepath_dyld.cpp)
elseif(THREADLIST_HAVE_KERN_PROC_PATHNAME)
  set(THREADLIST_EXEPATH src/platform_posix_exepath_sysctl.cpp)
else()
  set(THREADLIST_EXEPATH src/platform_posix_exepath_procfs.cpp)
endif()

# Where signals are held and let in, and where error texts come from.
if(THREADLIST_HAVE_RAW_SIGNAL_CALLS)
  set(THREADLIST_SIGMASK src/platform_posix_sigmask_raw.cpp)
else()
  set(THREADLIST_SIGMASK src/platform_posix_sigmask_plain.cpp)
endif()
if(THREADLIST_HAVE_STRERRORDESC_NP)
  set(THREADLIST_ERRTEXT src/platform_posix_errtext_desc.cpp)
else()
  set(THREADLIST_ERRTEXT src/platform_posix_errtext_strerror.cpp)
endif()
if(THREADLIST_HAVE_FS_IOC_GETFLAGS)
  set(THREADLIST_APPENDONLY src/platform_posix_appendonly_ioctl.cpp)
elseif(THREADLIST_HAVE_ST_FLAGS)
  set(THREADLIST_APPENDONLY src/platform_posix_appendonly_flags.cpp)
else()
  set(THREADLIST_APPENDONLY src/platform_posix_appendonly_fcntl.cpp)
endif()

configure_file(${PROJECT_SOURCE_DIR}/src/platform_config.h.in ${PROJECT_BINARY_DIR}/generated/platform_config.h)
message(STATUS "POSIX ways: O_TMPFILE ${THREADLIST_HAVE_O_TMPFILE}, copy_file_range ${THREADLIST_HAVE_COPY_FILE_RANGE}, "
               "sendfile ${THREADLIST_HAVE_SENDFILE}, raw signal calls ${THREADLIST_HAVE_RAW_SIGNAL_CALLS}, "
               "strerrordesc_np ${THREADLIST_HAVE_STRERRORDESC_NP}; ${THREADLIST_EXEPATH} ${THREADLIST_APPENDONLY}")
