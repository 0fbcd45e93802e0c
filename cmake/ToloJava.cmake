# Compiles the Java classes of the native interface into a jar and generates
# their JNI headers with javac -h, so the C++ bindings fail to build when a
# native's signature drifts from its Java declaration.
#   target tolo_java          the jar ${TOLO_JAR}
#   target tolo::jni_headers  include directory of the generated headers

file(GLOB_RECURSE TOLO_JAVA_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/java/src/*.java)

set(TOLO_JAVA_CLASSES_DIR ${CMAKE_BINARY_DIR}/java/classes)
set(TOLO_JNI_HEADER_DIR ${CMAKE_BINARY_DIR}/java/jni-headers)
set(TOLO_JAR ${CMAKE_BINARY_DIR}/tolo_backend.jar)
set(_stamp ${CMAKE_BINARY_DIR}/java/classes.stamp)

add_custom_command(
  OUTPUT ${_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLO_JAVA_CLASSES_DIR} ${TOLO_JNI_HEADER_DIR}
  COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:all -Werror -encoding UTF-8
          -d ${TOLO_JAVA_CLASSES_DIR} -h ${TOLO_JNI_HEADER_DIR} ${TOLO_JAVA_SOURCES}
  COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
  DEPENDS ${TOLO_JAVA_SOURCES}
  COMMENT "javac: native interface classes and JNI headers"
  VERBATIM)

# The build identity, into the classes (a resource NativeLoader reads) and into the library (a
# marked string it checks before loading); after javac, which empties the classes folder.
include(ToloIdentitySources)
tolo_identity_sources(${PROJECT_SOURCE_DIR} _identity_sources)
set(TOLO_IDENTITY_RESOURCE ${TOLO_JAVA_CLASSES_DIR}/quorrel/tolofront/nativeinterface/build-identity)
set(TOLO_IDENTITY_SOURCE ${CMAKE_BINARY_DIR}/generated/tolo_build_identity.cpp)
add_custom_command(
  OUTPUT ${TOLO_IDENTITY_RESOURCE} ${TOLO_IDENTITY_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DRESOURCE=${TOLO_IDENTITY_RESOURCE} -DSOURCE=${TOLO_IDENTITY_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/BuildIdentity.cmake
  DEPENDS ${_stamp} ${_identity_sources} ${PROJECT_SOURCE_DIR}/cmake/BuildIdentity.cmake
          ${PROJECT_SOURCE_DIR}/cmake/ToloIdentitySources.cmake
  COMMENT "build identity"
  VERBATIM)

add_custom_command(
  OUTPUT ${TOLO_JAR}
  COMMAND ${Java_JAR_EXECUTABLE} cf ${TOLO_JAR} -C ${TOLO_JAVA_CLASSES_DIR} .
  DEPENDS ${_stamp} ${TOLO_IDENTITY_RESOURCE}
  COMMENT "jar: tolo_backend.jar"
  VERBATIM)

add_custom_target(tolo_java ALL DEPENDS ${TOLO_JAR} ${TOLO_IDENTITY_SOURCE})

add_library(tolo_jni_headers INTERFACE)
add_dependencies(tolo_jni_headers tolo_java)
target_include_directories(tolo_jni_headers SYSTEM INTERFACE ${TOLO_JNI_HEADER_DIR})
target_link_libraries(tolo_jni_headers INTERFACE tolo::jni)
add_library(tolo::jni_headers ALIAS tolo_jni_headers)

# tolo_java_test_classes(<target> SOURCES <files...> COMMENT <text>
#                        [AGAINST <jar> AFTER <jar's target>])
# Compiles Java test classes against a jar (${TOLO_JAR} made by tolo_java unless
# given) and JUnit (TOLO_JUNIT_CONSOLE) into ${CMAKE_CURRENT_BINARY_DIR}/classes,
# built by <target>.
function(tolo_java_test_classes target)
  cmake_parse_arguments(ARG "" "COMMENT;AGAINST;AFTER" "SOURCES" ${ARGN})
  if(NOT ARG_AGAINST)
    set(ARG_AGAINST ${TOLO_JAR})
    set(ARG_AFTER tolo_java)
  endif()
  find_file(TOLO_JUNIT_CONSOLE junit-platform-console-standalone.jar PATHS /usr/share/java NO_DEFAULT_PATH)
  if(NOT TOLO_JUNIT_CONSOLE)
    message(FATAL_ERROR "junit-platform-console-standalone.jar not found (Debian package junit5)")
  endif()
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/classes)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/classes.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:all -Werror -encoding UTF-8
            -cp ${ARG_AGAINST}:${TOLO_JUNIT_CONSOLE} -d ${classes} ${ARG_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${ARG_SOURCES} ${ARG_AGAINST}
    COMMENT "javac: ${ARG_COMMENT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
  add_dependencies(${target} ${ARG_AFTER})
endfunction()
