# Cross-builds for the device, 64-bit ARM Linux, with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the sysroot scripts/cross-aarch64 unpacks from the arm64
# builds of the project's -dev packages. Built programs run under qemu-aarch64-static,
# so the tests run on this machine without any binfmt registration.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         [-DVANTREL_AARCH64_SYSROOT=/path] ...
#
# The sysroot defaults to build/sysroot-aarch64 of the source tree (or the environment's
# VANTREL_AARCH64_SYSROOT). It is not handed to the compiler as --sysroot: the cross
# compiler keeps its own C library and C++ runtime (/usr/aarch64-linux-gnu), and the
# sysroot adds only the libraries and their headers.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VANTREL_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VANTREL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VANTREL_CROSS_TRIPLE}-g++)
set(VANTREL_CROSS_LIBC /usr/${VANTREL_CROSS_TRIPLE})

if(NOT VANTREL_AARCH64_SYSROOT)
  if(DEFINED ENV{VANTREL_AARCH64_SYSROOT})
    set(VANTREL_AARCH64_SYSROOT "$ENV{VANTREL_AARCH64_SYSROOT}")
  else()
    get_filename_component(VANTREL_AARCH64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../../build/sysroot-aarch64" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again; they must see the same sysroot.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VANTREL_AARCH64_SYSROOT)
if(NOT EXISTS "${VANTREL_AARCH64_SYSROOT}/usr/include")
  message(FATAL_ERROR "No aarch64 sysroot in ${VANTREL_AARCH64_SYSROOT}: run scripts/cross-aarch64 first")
endif()
set(sysroot "${VANTREL_AARCH64_SYSROOT}")

# Libraries, headers and package files from the sysroot and the cross C library only;
# programs (protoc, grpc_cpp_plugin, openssl) from the host, where they run.
set(CMAKE_FIND_ROOT_PATH "${sysroot}" "${VANTREL_CROSS_LIBC}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR} "${sysroot}/usr/lib/${VANTREL_CROSS_TRIPLE}/pkgconfig:${sysroot}/usr/lib/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")

# Headers that come without an imported target (mbedtls, nng's C headers) are searched
# after the compiler's own, so that nothing in the sysroot shadows the cross C library.
set(include_flags "-idirafter ${sysroot}/usr/include/${VANTREL_CROSS_TRIPLE} -idirafter ${sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${include_flags}")

# The linker resolves the libraries' own dependencies (libgrpc's abseil, re2, c-ares ...)
# in the sysroot, never on the host.
set(library_dirs "${sysroot}/usr/lib/${VANTREL_CROSS_TRIPLE}" "${sysroot}/lib/${VANTREL_CROSS_TRIPLE}")
set(link_flags "")
foreach(dir ${library_dirs})
  string(APPEND link_flags " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${link_flags}")

# Tests and anything else CMake runs start built programs through this; the tests pass it
# on to the programs they start themselves.
string(REPLACE ";" ":" guest_library_path "${library_dirs}")
find_program(VANTREL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${VANTREL_QEMU_AARCH64}" -L "${VANTREL_CROSS_LIBC}" -E "LD_LIBRARY_PATH=${guest_library_path}")
