# zub_fuzz(NAME SOURCE file CORPUS folder LIBS ...)
# A libFuzzer target for a decoder of untrusted bytes. Every build makes
# NAME_replay_test, which feeds each file of the corpus folder (its seeds and
# past findings) to the target's entry point once; it is labelled untrusted, so
# the sanitizer build runs it too. With ZUB_FUZZ on (clang, every library
# instrumented) the libFuzzer program NAME is built as well; run it as
#   build-fuzz/fuzz/NAME -max_total_time=240 <a copy of the corpus folder>
function(zub_fuzz name)
  cmake_parse_arguments(F "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  get_filename_component(src ${F_SOURCE} ABSOLUTE)
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus at ${corpus}")
  endif()
  zub_test(${name}_replay_test SOURCES ${src} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_test.cc
           LIBS ${F_LIBS} LABELS untrusted)
  target_compile_definitions(${name}_replay_test PRIVATE ZUB_FUZZ_CORPUS="${corpus}" ZUB_FUZZ_TARGET=${name})
  if(ZUB_FUZZ)
    add_executable(${name} ${src})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz ${name})
  endif()
endfunction()
