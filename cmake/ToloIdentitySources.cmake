# The files whose content makes the build identity: the native interface classes and every
# folder of the library's code, for both platforms, so both trees of one source state agree.
set(TOLO_IDENTITY_FOLDERS java/src jni screen touch desktop windows capture x11)

function(tolo_identity_sources root out)
  set(_globs "")
  foreach(_folder IN LISTS TOLO_IDENTITY_FOLDERS)
    list(APPEND _globs ${root}/${_folder}/*)
  endforeach()
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE _files ${_globs})
  else()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${_globs})
  endif()
  list(SORT _files)
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
