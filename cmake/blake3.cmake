# BLAKE3: the official C implementation as Debian's librust-blake3-dev ships it.
# Built from that folder in place; nothing of it is copied into this tree.
file(GLOB ZUB_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT ZUB_BLAKE3_DIRS)
list(POP_BACK ZUB_BLAKE3_DIRS ZUB_BLAKE3_DIR)
if(NOT ZUB_BLAKE3_DIR OR NOT EXISTS ${ZUB_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 sources: ${ZUB_BLAKE3_DIR}")
add_library(blake3_c STATIC
  ${ZUB_BLAKE3_DIR}/blake3.c
  ${ZUB_BLAKE3_DIR}/blake3_dispatch.c
  ${ZUB_BLAKE3_DIR}/blake3_portable.c
  ${ZUB_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${ZUB_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${ZUB_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${ZUB_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3_c SYSTEM PUBLIC ${ZUB_BLAKE3_DIR})
set_target_properties(blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)
# the sanitizers have nothing to say about the vendor's assembly and intrinsics
target_compile_options(blake3_c PRIVATE -fno-sanitize=all)
