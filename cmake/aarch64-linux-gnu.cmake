# Cross-building for linux/arm64 with Debian's cross toolchain. The arm64
# libraries come unpacked from Debian's packages into a folder of their own
# (scripts/setup.sh --arm64); the C library and the compiler's own come with
# the toolchain.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(DEFINED ENV{TARVALE_ARM64_SYSROOT})
  set(tarvale_sysroot $ENV{TARVALE_ARM64_SYSROOT})
else()
  get_filename_component(tarvale_sysroot ${CMAKE_CURRENT_LIST_DIR}/../build-arm64/sysroot ABSOLUTE)
endif()
set(CMAKE_FIND_ROOT_PATH ${tarvale_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian's packages keep their architecture's headers under the multiarch
# folder, which only a native compiler searches by itself.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
    ${tarvale_sysroot}/usr/include/aarch64-linux-gnu ${tarvale_sysroot}/usr/include)
set(ENV{PKG_CONFIG_LIBDIR} ${tarvale_sysroot}/usr/lib/aarch64-linux-gnu/pkgconfig:${tarvale_sysroot}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${tarvale_sysroot})
