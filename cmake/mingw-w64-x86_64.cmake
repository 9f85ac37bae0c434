# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix threads
# variant, which std::thread and std::mutex need).
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAVROKEEP_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVROKEEP_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAVROKEEP_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TAVROKEEP_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TAVROKEEP_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVROKEEP_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

# The libraries built for Windows (scripts/setup-windows) go under one prefix,
# TAVROKEEP_WINDOWS_DEPS. Programs are looked for on the build machine, libraries and
# headers only under MinGW's folder and that prefix, so that no Linux library is ever
# picked up.
set(TAVROKEEP_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVROKEEP_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVROKEEP_MINGW_PREFIX} ${TAVROKEEP_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically, so that the programs run without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Wine runs the test programs, so CMake can run them too (gtest_discover_tests).
find_program(TAVROKEEP_WINE NAMES wine wine64)
if(TAVROKEEP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROKEEP_WINE})
endif()
