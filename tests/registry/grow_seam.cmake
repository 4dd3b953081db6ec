# The growing-value seam (grow_seam.cpp) wraps these registry calls in the
# program or library it is linked into. --wrap sees only machine code: the
# target is not optimized at link time.
function(vdz_wrap_for_grow_seam target)
  foreach(symbol
      _ZN3vdz8registry10queryValueEPNS0_6KeyTagEPKcPjPhS5_
      _ZN3vdz8registry8setValueEPNS0_6KeyTagEPKcjPKhj)
    target_link_options(${target} PRIVATE LINKER:--wrap=${symbol})
  endforeach()
  if(CMAKE_INTERPROCEDURAL_OPTIMIZATION)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    target_link_options(${target} PRIVATE -fno-lto)
  endif()
endfunction()
