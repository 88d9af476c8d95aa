# Cross-build for 64-bit ARM (aarch64) on a Debian amd64 machine with the
# arm64 architecture added (dpkg --add-architecture arm64): Debian's cross
# compiler, the :arm64 libraries in their multiarch folders
# (/usr/lib/aarch64-linux-gnu, /usr/include/aarch64-linux-gnu), and the
# machine's own protoc and grpc_cpp_plugin, which generate the same code for
# any target.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# scripts/test.sh arm64 installs all of it, builds, and runs the tests under
# qemu's user-mode emulation.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The pkg-config wrapper that reads the arm64 .pc files only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for aarch64-linux-gnu")

# Multiarch: the target's libraries and headers sit in the machine's own
# tree, told apart by the folder named after the architecture, so there is
# no separate system root. Programs (protoc, the gRPC plugin, the
# emulator) are the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Test programs run through qemu's user-mode emulation where ctest or test
# discovery starts them; the programs they start in turn need the binfmt_misc
# registration of qemu-aarch64 (scripts/test.sh arm64 makes it).
find_program(VANDREL_QEMU_AARCH64 qemu-aarch64-static)
if(VANDREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VANDREL_QEMU_AARCH64})
endif()
