# Cross build for 64-bit ARM Linux with Debian's clang, against the libraries
# and headers of Debian's cross toolchain; the results run under qemu-aarch64.
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu-common.cmake)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
# The instruction-set check disassembles with GNU objdump, which decodes
# every extension; LLVM's shows half-precision instructions as unknown
# unless told the target's features.
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "objdump for the aarch64 objects")
