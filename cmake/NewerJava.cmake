# VDZ_NEWER_JAVA: the java of a JDK 24 or later (which restricts native access),
# to run the Java tests on as well as on the build's JDK. Given with
# -DVDZ_NEWER_JAVA=/path/to/bin/java, or else the newest found under /usr/lib/jvm;
# empty when there is none, and the tests that need it report themselves skipped.
# Included by each test folder that needs it.
set(VDZ_NEWER_JAVA "" CACHE FILEPATH "java of a JDK 24 or later to run the Java tests on too")
set(VDZ_NEWER_JAVA_MIN 24)

function(vdz_java_feature java out)
  set(${out} 0 PARENT_SCOPE)
  execute_process(COMMAND "${java}" -version ERROR_VARIABLE text OUTPUT_QUIET RESULT_VARIABLE status)
  if(status EQUAL 0 AND text MATCHES "version \"([0-9]+)")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  endif()
endfunction()

if(NOT VDZ_NEWER_JAVA)
  set(vdz_best 0)
  file(GLOB vdz_candidates /usr/lib/jvm/*/bin/java)
  foreach(candidate ${vdz_candidates})
    vdz_java_feature(${candidate} feature)
    if(feature GREATER_EQUAL VDZ_NEWER_JAVA_MIN AND feature GREATER vdz_best)
      set(vdz_best ${feature})
      set(vdz_found ${candidate})
    endif()
  endforeach()
  if(vdz_found)
    set(VDZ_NEWER_JAVA ${vdz_found})
  endif()
endif()
if(VDZ_NEWER_JAVA)
  vdz_java_feature(${VDZ_NEWER_JAVA} VDZ_NEWER_JAVA_FEATURE)
  if(VDZ_NEWER_JAVA_FEATURE LESS VDZ_NEWER_JAVA_MIN)
    message(WARNING "VDZ_NEWER_JAVA=${VDZ_NEWER_JAVA} is JDK ${VDZ_NEWER_JAVA_FEATURE}, not ${VDZ_NEWER_JAVA_MIN} or later: not used")
    set(VDZ_NEWER_JAVA "")
  endif()
endif()
if(VDZ_NEWER_JAVA)
  message(STATUS "Java tests also run on JDK ${VDZ_NEWER_JAVA_FEATURE}: ${VDZ_NEWER_JAVA}")
  set(VDZ_NEWER_JAVA_SKIP "")
else()
  set(VDZ_NEWER_JAVA_SKIP "skipped: no JDK ${VDZ_NEWER_JAVA_MIN} or later found (give one with -DVDZ_NEWER_JAVA=/path/to/bin/java)")
endif()

# A test that only says why the tests on the newer JDK do not run.
function(vdz_newer_java_skipped name)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "${VDZ_NEWER_JAVA_SKIP}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "skipped:")
endfunction()
