# Makes the jar users take: the classes jar plus /native/<platform>/<library>
# and /native/SHA256SUMS (sha256sum's format), which the loader checks every
# extracted file against, and the Maven metadata under META-INF/maven.
#
# The libraries go in stripped; their debug information stays outside the jar,
# in DEBUG_DIR/<platform>/<library>.debug, named by a .gnu_debuglink in each.
#
# Inputs: JAR_TOOL CLASSES_JAR OUTPUT_JAR STAGE_DIR DEBUG_DIR HOST_PLATFORM
# HOST_LIBRARY HOST_OBJCOPY HOST_OBJDUMP WIN32_DLL WIN32_OBJCOPY WIN64_DLL
# WIN64_OBJCOPY AARCH64_LIBRARY AARCH64_OBJCOPY (the cross-built libraries are
# optional: bundled only when they exist)
# MAVEN_DIR (pom.xml and pom.properties) MAVEN_PATH (META-INF/maven/<group>/<artifact>).
cmake_minimum_required(VERSION 3.20)

# Copies library into folder without its debug information, which goes to debug.
function(vdz_strip objcopy library folder debug)
  get_filename_component(name "${library}" NAME)
  file(MAKE_DIRECTORY "${folder}" "${debug}")
  if(NOT objcopy)
    message(WARNING "No objcopy for ${library}: bundled as built, debug information included")
    file(COPY "${library}" DESTINATION "${folder}")
    return()
  endif()
  execute_process(COMMAND "${objcopy}" --only-keep-debug "${library}" "${debug}/${name}.debug"
    RESULT_VARIABLE kept)
  # The link is looked up in the folder holding the debug file, so it is added from there.
  execute_process(COMMAND "${objcopy}" --strip-unneeded --add-gnu-debuglink=${name}.debug
      "${library}" "${folder}/${name}"
    WORKING_DIRECTORY "${debug}" RESULT_VARIABLE stripped)
  if(NOT kept EQUAL 0 OR NOT stripped EQUAL 0)
    message(FATAL_ERROR "${objcopy} failed (${kept}, ${stripped}) stripping ${library}")
  endif()
endfunction()

function(vdz_size file out)
  file(SIZE "${file}" bytes)
  math(EXPR kib "(${bytes} + 1023) / 1024")
  set(${out} "${kib} KiB" PARENT_SCOPE)
endfunction()

set(entries "${HOST_PLATFORM}|${HOST_LIBRARY}|${HOST_OBJCOPY}")
set(cross "windows-x86|${WIN32_DLL}|${WIN32_OBJCOPY}" "windows-x86_64|${WIN64_DLL}|${WIN64_OBJCOPY}")
if(NOT HOST_PLATFORM STREQUAL "linux-aarch64")
  list(APPEND cross "linux-aarch64|${AARCH64_LIBRARY}|${AARCH64_OBJCOPY}")
endif()
foreach(pair ${cross})
  string(REPLACE "|" ";" parts "${pair}")
  list(GET parts 1 dll)
  if(dll AND EXISTS "${dll}")
    list(APPEND entries "${pair}")
  else()
    list(GET parts 0 platform)
    message(STATUS "No ${platform} library bundled: ${dll} not found")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE_DIR}/native")
set(index "")
set(figures "")
foreach(entry ${entries})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 platform)
  list(GET parts 1 library)
  list(GET parts 2 objcopy)
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "Library to bundle for ${platform} not found: ${library}")
  endif()
  get_filename_component(name "${library}" NAME)
  set(staged "${STAGE_DIR}/native/${platform}/${name}")
  vdz_strip("${objcopy}" "${library}" "${STAGE_DIR}/native/${platform}" "${DEBUG_DIR}/${platform}")
  file(SHA256 "${staged}" hash)
  string(APPEND index "${hash}  ${platform}/${name}\n")
  vdz_size("${library}" built)
  vdz_size("${staged}" bundled)
  string(APPEND figures "  ${platform}/${name}: ${bundled} in the jar (${built} as built)\n")
endforeach()
file(WRITE "${STAGE_DIR}/native/SHA256SUMS" "${index}")

# The newest glibc version the Linux library needs, from its dynamic symbols.
set(newest_glibc "")
if(HOST_OBJDUMP)
  execute_process(COMMAND "${HOST_OBJDUMP}" -T "${HOST_LIBRARY}" OUTPUT_VARIABLE symbols RESULT_VARIABLE dumped)
  string(REGEX MATCHALL "GLIBC_[0-9.]+" versions "${symbols}")
  foreach(version ${versions})
    string(REPLACE "GLIBC_" "" number "${version}")
    if(newest_glibc STREQUAL "" OR number VERSION_GREATER newest_glibc)
      set(newest_glibc "${number}")
    endif()
  endforeach()
  if(newest_glibc)
    string(APPEND figures "  newest glibc version needed by ${HOST_PLATFORM}: GLIBC_${newest_glibc}\n")
  endif()
endif()

file(REMOVE_RECURSE "${STAGE_DIR}/META-INF")
file(COPY "${MAVEN_DIR}/pom.xml" "${MAVEN_DIR}/pom.properties" DESTINATION "${STAGE_DIR}/${MAVEN_PATH}")

# Skip the rewrite when neither the classes, the metadata nor the libraries changed.
file(SHA256 "${CLASSES_JAR}" classes_hash)
file(SHA256 "${MAVEN_DIR}/pom.xml" pom_hash)
set(stamp "${classes_hash}\n${pom_hash}\n${index}")
set(previous "")
if(EXISTS "${OUTPUT_JAR}" AND EXISTS "${STAGE_DIR}/stamp")
  file(READ "${STAGE_DIR}/stamp" previous)
endif()
if(NOT previous STREQUAL stamp)
  set(partial "${OUTPUT_JAR}.part")
  file(COPY_FILE "${CLASSES_JAR}" "${partial}")
  execute_process(COMMAND "${JAR_TOOL}" uf "${partial}" -C "${STAGE_DIR}" native -C "${STAGE_DIR}" META-INF
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    file(REMOVE "${partial}")
    message(FATAL_ERROR "jar failed (${result}) adding the native libraries to ${OUTPUT_JAR}")
  endif()
  file(RENAME "${partial}" "${OUTPUT_JAR}")
  file(WRITE "${STAGE_DIR}/stamp" "${stamp}")
endif()
vdz_size("${OUTPUT_JAR}" jar_size)
message(STATUS "${OUTPUT_JAR}: ${jar_size}\n${figures}")
