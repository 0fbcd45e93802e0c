# Warning set shared by every target of the project.
function(tolo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wcast-qual -Wnon-virtual-dtor
    $<$<BOOL:${TOLO_WERROR}>:-Werror>)
endfunction()
