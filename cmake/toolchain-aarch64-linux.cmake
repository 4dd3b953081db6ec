# Cross build for Linux aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu). Java stays a host tool: javac -h runs on the build
# machine, and jni.h is the same on every Linux. Programs built here run under
# qemu-aarch64-static with the cross toolchain's sysroot, when it is there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VDZ_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${VDZ_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VDZ_CROSS_TRIPLE}-g++ REQUIRED)
set(VDZ_CROSS_SYSROOT /usr/${VDZ_CROSS_TRIPLE})
find_program(VDZ_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VDZ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VDZ_QEMU_AARCH64} -L ${VDZ_CROSS_SYSROOT})
endif()
set(CMAKE_FIND_ROOT_PATH ${VDZ_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
