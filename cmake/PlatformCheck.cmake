# The controller needs these platform facilities; a missing one stops the configuration with
# the platform's own message and the load failure text.
include(CheckIncludeFileCXX)
include(CheckSymbolExists)

set(_load_failure_tail "A critical module was not found. Probably this operating system does not\nsupport it. Zazadiv is intended for UNIX-like operating systems.")

foreach(header pty.h termios.h poll.h sys/ioctl.h sys/resource.h sys/wait.h signal.h unistd.h fcntl.h unwind.h pcre2.h)
  string(MAKE_C_IDENTIFIER "have_${header}" var)
  if(header STREQUAL "pcre2.h")
    set(CMAKE_REQUIRED_DEFINITIONS -DPCRE2_CODE_UNIT_WIDTH=8)
  endif()
  check_include_file_cxx(${header} ${var})
  unset(CMAKE_REQUIRED_DEFINITIONS)
  if(NOT ${var})
    message(FATAL_ERROR "No module named ${header}\n\n${_load_failure_tail}")
  endif()
endforeach()

set(CMAKE_REQUIRED_LIBRARIES util)
check_symbol_exists(forkpty "pty.h" have_forkpty)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NOT have_forkpty)
  message(FATAL_ERROR "No symbol forkpty in pty.h\n\n${_load_failure_tail}")
endif()

# Optional: one request that closes a whole range of descriptors.
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
check_symbol_exists(close_range "unistd.h" have_close_range)
unset(CMAKE_REQUIRED_DEFINITIONS)

# The symbolizer for call-stack listings: GCC's bundled libbacktrace. Clang finds the library
# in the GCC installation it uses, but not the header, which sits in GCC's own include folder
# beside it; that folder also holds GCC's compiler headers, so only backtrace.h is copied out.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE LIBBACKTRACE_LIBRARY OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_gcc_dir "${LIBBACKTRACE_LIBRARY}" DIRECTORY)
if(NOT IS_ABSOLUTE "${LIBBACKTRACE_LIBRARY}" OR NOT EXISTS "${LIBBACKTRACE_LIBRARY}"
   OR NOT EXISTS "${_gcc_dir}/include/backtrace.h")
  message(FATAL_ERROR "No module named backtrace (GCC's libbacktrace)\n\n${_load_failure_tail}")
endif()
set(LIBBACKTRACE_INCLUDE_DIR "${PROJECT_BINARY_DIR}/backtrace-include")
configure_file("${_gcc_dir}/include/backtrace.h" "${LIBBACKTRACE_INCLUDE_DIR}/backtrace.h" COPYONLY)

find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
