# Cross-building for the gateway board (32-bit ARM, hard float), tests included:
#   scripts/cross-test.sh      (installs the compiler and qemu-user, builds, runs the tests)
# or by hand (docs/cross-building.md):
#   apt-get install g++-arm-linux-gnueabihf
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake \
#     -DBUILD_TESTING=ON -DATA_SIM=ON     (without them: the board's files only)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# 64-bit time_t and file offsets: the wall clock and caller-ID times stay right after 2038.
# Binaries from this C library need glibc 2.34 on the board anyway, which has both.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
# -Wno-psabi: the notes on argument passing changed in GCC 7.1 concern code from older compilers.
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
