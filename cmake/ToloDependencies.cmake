# libusb, hidapi, the JNI headers and (Linux) the X11 libraries, as imported targets:
#   tolo::libusb  tolo::hidapi  tolo::jni
# Linux links Debian's shared libraries; Windows links the static builds made by
# scripts/build-windows-deps.sh (TOLO_WINDOWS_DEPS).

find_package(Java 17 REQUIRED COMPONENTS Development)

# The host JDK's jni.h serves both builds; jni_md.h comes per platform.
get_filename_component(_javac_real "${Java_JAVAC_EXECUTABLE}" REALPATH)
get_filename_component(TOLO_JDK_HOME "${_javac_real}/../.." ABSOLUTE)
set(TOLO_JDK_HOME "${TOLO_JDK_HOME}" CACHE PATH "JDK used for jni.h and javac")
if(NOT EXISTS "${TOLO_JDK_HOME}/include/jni.h")
  message(FATAL_ERROR "jni.h not found under ${TOLO_JDK_HOME}/include")
endif()

add_library(tolo::jni INTERFACE IMPORTED)
if(WIN32)
  # Our own jni_md.h comes first so the Linux one is never picked up.
  target_include_directories(tolo::jni SYSTEM INTERFACE
    ${PROJECT_SOURCE_DIR}/jni/win ${TOLO_JDK_HOME}/include)
else()
  target_include_directories(tolo::jni SYSTEM INTERFACE
    ${TOLO_JDK_HOME}/include ${TOLO_JDK_HOME}/include/linux)
endif()

if(WIN32)
  set(TOLO_WINDOWS_DEPS "${PROJECT_SOURCE_DIR}/build/deps/windows" CACHE PATH
      "Prefix of the static libusb and hidapi cross-built for Windows")
  if(NOT EXISTS "${TOLO_WINDOWS_DEPS}/lib/libusb-1.0.a")
    message(FATAL_ERROR "Run scripts/build-windows-deps.sh first (no ${TOLO_WINDOWS_DEPS})")
  endif()
  add_library(tolo::libusb STATIC IMPORTED)
  set_target_properties(tolo::libusb PROPERTIES
    IMPORTED_LOCATION "${TOLO_WINDOWS_DEPS}/lib/libusb-1.0.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TOLO_WINDOWS_DEPS}/include/libusb-1.0")
  add_library(tolo::hidapi STATIC IMPORTED)
  set_target_properties(tolo::hidapi PROPERTIES
    IMPORTED_LOCATION "${TOLO_WINDOWS_DEPS}/lib/libhidapi.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TOLO_WINDOWS_DEPS}/include/hidapi"
    INTERFACE_LINK_LIBRARIES "setupapi")
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
  # The libusb backend of hidapi, so the same USB device serves display and panel.
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-libusb)
  add_library(tolo::libusb ALIAS PkgConfig::LIBUSB)
  add_library(tolo::hidapi ALIAS PkgConfig::HIDAPI)
  # The X11 desktop backends: libX11 and XTest.
  find_package(X11 REQUIRED)
  if(NOT X11_XTest_FOUND)
    message(FATAL_ERROR "libXtst development files not found (libxtst-dev)")
  endif()
endif()
