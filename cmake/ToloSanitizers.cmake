# TOLO_SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer over every target,
# no recovery: the first finding ends the program with a report.
#
# TOLO_TEST_LAUNCHER: the command every test program is started with (empty:
# directly). umockdev's preload and the ASan runtime both have to be preloaded,
# and ASan refuses to run unless its runtime comes first, while umockdev-wrapper
# always puts its own library in front. So in this build every test starts with
# the whole preload spelled out, runtime first; test programs that start
# children (virtual-usb-run) find the preload in place and keep it.

option(TOLO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
set(TOLO_TEST_LAUNCHER "" CACHE STRING "Command that starts each test program")

if(NOT TOLO_SANITIZE)
  return()
endif()

set(_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${_flags})
add_link_options(${_flags})

set(TOLO_LSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
set(TOLO_SANITIZER_ENV
  "ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:abort_on_error=0"
  "LSAN_OPTIONS=suppressions=${TOLO_LSAN_SUPPRESSIONS}:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT TOLO_TEST_LAUNCHER)
  # GCC links the runtime dynamically: it goes into the preload list, in front.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_asan_runtime "${_asan_runtime}" REALPATH)
  if(NOT EXISTS "${_asan_runtime}")
    message(FATAL_ERROR "ASan runtime of ${CMAKE_CXX_COMPILER} not found")
  endif()
  set(TOLO_TEST_LAUNCHER env "LD_PRELOAD=${_asan_runtime}:libumockdev-preload.so.0" ${TOLO_SANITIZER_ENV})
elseif(NOT TOLO_TEST_LAUNCHER)
  # Clang puts a static runtime into each executable, ahead of any preload.
  set(TOLO_TEST_LAUNCHER env "LD_PRELOAD=libumockdev-preload.so.0" ${TOLO_SANITIZER_ENV})
endif()
