# Cross build for Linux on 64-bit Arm with Debian's aarch64-linux-gnu toolchain. Tests run under
# qemu-user-static; no binfmt registration and no root are needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# "/" as a second root: Debian's multiarch -dev packages for arm64 (libsodium-dev:arm64) put their
# libraries in /usr/lib/aarch64-linux-gnu, and their headers in /usr/include, the same for every
# architecture. Under "/" CMake searches lib/aarch64-linux-gnu (CMAKE_LIBRARY_ARCHITECTURE), never
# the host's lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static everywhere: the emulator then needs no target sysroot.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
