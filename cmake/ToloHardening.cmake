# Hardening of everything this tree builds, set once for every target:
# - stack protector on both platforms; on Windows its support (libssp) is
#   linked in statically, so the DLL still needs nothing but system DLLs;
# - Linux: fortified libc calls (needs optimisation, and stays off under the
#   sanitizers, whose interceptors replace those calls), full RELRO and
#   immediate binding;
# - Windows: ASLR (high-entropy, relocatable) and DEP, stated explicitly.
# cmake/CheckExports.cmake verifies the result on the built library, and the
# DLL's imports against TOLO_ALLOWED_DLL_IMPORTS.

add_compile_options(-fstack-protector-strong)

if(WIN32)
  # The stack protector's support from its archive, in every DLL and program: the
  # compiler driver would link libssp-0.dll unless the whole link is static.
  foreach(lang C CXX)
    set(CMAKE_${lang}_STANDARD_LIBRARIES "-l:libssp.a ${CMAKE_${lang}_STANDARD_LIBRARIES}")
  endforeach()
  add_link_options(-Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat)
else()
  if(NOT TOLO_SANITIZE)
    add_compile_options(-U_FORTIFY_SOURCE
      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()

# The only DLLs the shipped DLL may import, lower case: Windows' own, each of them
# a known DLL or one that lives in the system folder only, so the loader never
# looks for it beside the application. Anything else (the MinGW runtime, a
# library of ours, hid.dll) is either linked in or loaded from the system folder
# at run time.
set(TOLO_ALLOWED_DLL_IMPORTS
  kernel32.dll user32.dll gdi32.dll advapi32.dll msvcrt.dll ole32.dll oleaut32.dll combase.dll
  d3d11.dll dxgi.dll dwmapi.dll)
