# The device build: 64-bit Arm Linux (Debian 12), compiled with Debian's cross compiler against
# the sysroot that scripts/arm64-sysroot.sh unpacks (build/arm64-sysroot unless KV_ARM64_SYSROOT
# names another). Test programs run under qemu user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT KV_ARM64_SYSROOT)
  get_filename_component(KV_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot" ABSOLUTE)
endif()
set(KV_ARM64_SYSROOT "${KV_ARM64_SYSROOT}" CACHE PATH "arm64 sysroot of the device build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KV_ARM64_SYSROOT)
if(NOT EXISTS "${KV_ARM64_SYSROOT}/.kv-packages")
  message(FATAL_ERROR "no arm64 sysroot at ${KV_ARM64_SYSROOT}: make it with scripts/arm64-sysroot.sh (make cross-arm64 does)")
endif()

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT "${KV_ARM64_SYSROOT}")
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (pkg-config, python3, dbus-daemon) come from the machine; everything linked, included
# or found as a package comes from the sysroot only.
set(CMAKE_FIND_ROOT_PATH "${KV_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KV_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${KV_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${KV_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(KV_QEMU_AARCH64 qemu-aarch64-static)
if(KV_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${KV_QEMU_AARCH64};-L;${KV_ARM64_SYSROOT}")
endif()
