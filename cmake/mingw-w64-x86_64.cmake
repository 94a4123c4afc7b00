# Cross-compiling for Windows x86-64 with MinGW-w64 (posix threads, for std::thread and std::jthread).
# Tests run through Wine; TW_WINDOWS_SYSROOT names the private sysroot that holds GoogleTest for the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TW_WINDOWS_SYSROOT "$ENV{TW_WINDOWS_SYSROOT}" CACHE PATH "Private sysroot with the target's libraries")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${TW_WINDOWS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables need only the system's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)
