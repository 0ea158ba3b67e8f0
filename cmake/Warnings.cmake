# vesh_warnings(target): the warning set every target of the project builds with.
function(vesh_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${VESH_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${VESH_WERROR}>:-Werror>)
  endif()
endfunction()
