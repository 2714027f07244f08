# Cross build for the device: AArch64 Linux with Debian's cross toolchain.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Test programs run under qemu-aarch64, so test discovery and ctest work on the host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The cross toolchain's own target root (C and C++ runtimes, dynamic loader).
set(ZUV_TARGET_ROOT /usr/aarch64-linux-gnu CACHE PATH "Root of the AArch64 runtime")
# Optional: arm64 packages unpacked beside the system (its usr/ holds their headers and
# libraries), for a host that cannot install them system-wide.
set(ZUV_TARGET_EXTRA_ROOT "" CACHE PATH "Root of unpacked arm64 -dev packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUV_TARGET_ROOT ZUV_TARGET_EXTRA_ROOT)

# Libraries, headers and packages come from the target roots only; arm64 packages
# installed system-wide live under the host's multiarch directories of "/".
set(CMAKE_FIND_ROOT_PATH ${ZUV_TARGET_ROOT} ${ZUV_TARGET_EXTRA_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler searches the target root and /usr/include, not the multiarch include
# directories where arm64 packages keep their architecture-specific headers.
foreach(root IN LISTS ZUV_TARGET_EXTRA_ROOT ITEMS "")
  if(EXISTS "${root}/usr/include/aarch64-linux-gnu")
    foreach(lang C CXX)
      string(APPEND CMAKE_${lang}_FLAGS_INIT " -isystem ${root}/usr/include/aarch64-linux-gnu")
    endforeach()
  endif()
endforeach()

# Libraries of the unpacked packages are not in the linker's default path; the linker
# must still find them when they are needed by other shared libraries.
if(ZUV_TARGET_EXTRA_ROOT)
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT
      " -Wl,-rpath-link,${ZUV_TARGET_EXTRA_ROOT}/usr/lib/aarch64-linux-gnu")
  endforeach()
endif()

find_program(ZUV_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZUV_QEMU_AARCH64} -L ${ZUV_TARGET_ROOT})
