# Makes the jar users take: the classes jar plus /native/<platform>/<library>
# and /native/SHA256SUMS (sha256sum's format), which the loader checks every
# extracted file against.
#
# Inputs: JAR_TOOL CLASSES_JAR OUTPUT_JAR STAGE_DIR HOST_PLATFORM HOST_LIBRARY
# WIN32_DLL WIN64_DLL (the DLLs are optional: bundled only when they exist).
cmake_minimum_required(VERSION 3.20)

set(entries "${HOST_PLATFORM}|${HOST_LIBRARY}")
foreach(pair "windows-x86|${WIN32_DLL}" "windows-x86_64|${WIN64_DLL}")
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
foreach(entry ${entries})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 platform)
  list(GET parts 1 library)
  if(NOT EXISTS "${library}")
    message(FATAL_ERROR "Library to bundle for ${platform} not found: ${library}")
  endif()
  get_filename_component(name "${library}" NAME)
  file(COPY "${library}" DESTINATION "${STAGE_DIR}/native/${platform}")
  file(SHA256 "${library}" hash)
  string(APPEND index "${hash}  ${platform}/${name}\n")
endforeach()
file(WRITE "${STAGE_DIR}/native/SHA256SUMS" "${index}")

# Skip the rewrite when neither the classes nor the libraries changed.
file(SHA256 "${CLASSES_JAR}" classes_hash)
set(stamp "${classes_hash}\n${index}")
if(EXISTS "${OUTPUT_JAR}" AND EXISTS "${STAGE_DIR}/stamp")
  file(READ "${STAGE_DIR}/stamp" previous)
  if(previous STREQUAL stamp)
    return()
  endif()
endif()

set(partial "${OUTPUT_JAR}.part")
file(COPY_FILE "${CLASSES_JAR}" "${partial}")
execute_process(COMMAND "${JAR_TOOL}" uf "${partial}" -C "${STAGE_DIR}" native
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${partial}")
  message(FATAL_ERROR "jar failed (${result}) adding the native libraries to ${OUTPUT_JAR}")
endif()
file(RENAME "${partial}" "${OUTPUT_JAR}")
file(WRITE "${STAGE_DIR}/stamp" "${stamp}")
message(STATUS "Bundled into ${OUTPUT_JAR}:\n${index}")
