# Assembles the dist jar: the classes, then each native under native/<platform>/.
#   cmake -DJAR_TOOL=jar -DCLASSES=dir [-DSELFTEST_CLASSES=dir] -DLINUX_LIBRARY=.so
#         [-DWINDOWS_LIBRARY=.dll] -DSTAGING=dir -DVERSION=x.y.z -DOUTPUT=jar -P make_dist_jar.cmake
# Used by the Linux tree (Linux library only) and by scripts/package.sh (both).
# A native asked for and missing is an error: a jar without it would only fail on that platform.
foreach(_input IN ITEMS "${CLASSES}" "${LINUX_LIBRARY}" "${WINDOWS_LIBRARY}")
  if(_input AND NOT EXISTS "${_input}")
    message(FATAL_ERROR "${_input} is missing")
  endif()
endforeach()
# Each native must be the build the classes were built with (cmake/BuildIdentity.cmake).
file(STRINGS "${CLASSES}/quorrel/tolofront/nativeinterface/build-identity" _identity LIMIT_COUNT 1)
foreach(_library IN ITEMS "${LINUX_LIBRARY}" "${WINDOWS_LIBRARY}")
  if(_library)
    file(STRINGS "${_library}" _marked REGEX "TOLO_BACKEND_BUILD=" LIMIT_COUNT 1)
    string(REGEX REPLACE ".*TOLO_BACKEND_BUILD=([^ ]*).*" "\\1" _marked "${_marked}")
    if(NOT _marked STREQUAL _identity)
      message(FATAL_ERROR "${_library} is build '${_marked}', the classes are build '${_identity}': "
                          "build both presets from the same sources")
    endif()
  endif()
endforeach()
set(_natives quorrel/tolofront/nativeinterface/native)
file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}")
file(COPY "${CLASSES}/" DESTINATION "${STAGING}")
if(SELFTEST_CLASSES)
  file(COPY "${SELFTEST_CLASSES}/" DESTINATION "${STAGING}")
endif()
file(COPY "${LINUX_LIBRARY}" DESTINATION "${STAGING}/${_natives}/linux-x86_64")
set(_platforms linux-x86_64)
if(WINDOWS_LIBRARY)
  file(COPY "${WINDOWS_LIBRARY}" DESTINATION "${STAGING}/${_natives}/windows-x86_64")
  list(APPEND _platforms windows-x86_64)
endif()
set(_manifest "${STAGING}.manifest")
file(WRITE "${_manifest}"
  "Main-Class: quorrel.tolofront.selftest.SelfTest\n"
  "Automatic-Module-Name: quorrel.tolofront.nativeinterface\n"
  "Enable-Native-Access: ALL-UNNAMED\n"
  "Implementation-Title: tolo_backend\n"
  "Implementation-Version: ${VERSION}\n")
get_filename_component(_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
execute_process(
  COMMAND "${JAR_TOOL}" --create --file "${OUTPUT}.part" --manifest "${_manifest}" -C "${STAGING}" .
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "jar failed (${_rc})")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
list(JOIN _platforms ", " _list)
message(STATUS "dist jar ${OUTPUT}: natives for ${_list}")
