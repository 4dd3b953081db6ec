# vdz_embed_text(SOURCE SYMBOL OUTPUT): a header defining SYMBOL as the text of
# SOURCE, so a test program carries its fixture wherever it runs (under Wine too).
function(vdz_embed_text source symbol output)
  file(READ ${source} text)
  file(CONFIGURE OUTPUT ${output}
    CONTENT "// Generated from ${source}.\n#pragma once\n\ninline constexpr char ${symbol}[] = R\"vdzreg(@text@)vdzreg\";\n"
    @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()
