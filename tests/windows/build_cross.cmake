# cmake -DSOURCE= -DBINARY= -DTOOLCHAIN= -DTESTS=ON|OFF -DTARGETS=a;b -DGENERATOR= -P build_cross.cmake
# Configures and builds the project for Windows with a mingw-w64 toolchain file.
# WERROR=ON|OFF, when given, sets VDZ_WERROR; else the folder keeps its own.
set(vdz_werror)
if(DEFINED WERROR)
  set(vdz_werror -DVDZ_WERROR=${WERROR})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DVDZ_TESTS=${TESTS} -DVDZ_BENCH=OFF ${vdz_werror}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring ${BINARY} failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} -j 2 --target ${TARGETS}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building ${BINARY} failed")
endif()
