# zub_test(NAME SOURCES... [LIBS ...] [LABELS ...])
# One GoogleTest binary per component. LABELS "untrusted" marks tests of code that
# reads bytes from files or peers: the sanitizer build runs those.
function(zub_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # one environment entry only: a ";" inside a property value splits it on its
  # way through test discovery, and the labels after it would be lost
  set(props ENVIRONMENT "ZUB_BUILD_DIR=${CMAKE_BINARY_DIR}")
  target_compile_definitions(${name} PRIVATE ZUB_SOURCE_DIR_DEFAULT="${CMAKE_SOURCE_DIR}")
  # tests find their data beside their own source: keep __FILE__ whole for them
  target_compile_options(${name} PRIVATE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=${CMAKE_SOURCE_DIR}/)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if("untrusted" IN_LIST T_LABELS AND TARGET zub_untrusted_tests)
    add_dependencies(zub_untrusted_tests ${name})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# zub_component(NAME [LIBS ...] [TEST_LIBS ...] [LABELS ...] [UNTRUSTED_TESTS ...])
# A library made of every .cc in the calling folder (but *_test.cc, *_fuzz.cc and
# main.cc), and one test binary NAME_test of its *_test.cc files, if any. Test
# files named in UNTRUSTED_TESTS go to a second binary, NAME_untrusted_test,
# labelled "untrusted", so a folder can keep slow end-to-end tests out of the
# sanitizer run.
function(zub_component name)
  cmake_parse_arguments(C "" "" "LIBS;TEST_LIBS;LABELS;UNTRUSTED_TESTS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs "")
  set(tests "")
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(NOT base MATCHES "_fuzz\\.cc$" AND NOT base STREQUAL "main.cc")
      list(APPEND srcs ${f})
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC zub_util ${C_LIBS})
  else()
    # nothing written yet: an empty interface keeps dependants linking
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE zub_util ${C_LIBS})
  endif()
  set(untrusted "")
  foreach(f ${C_UNTRUSTED_TESTS})
    get_filename_component(abs ${f} ABSOLUTE)
    list(REMOVE_ITEM tests ${abs})
    list(APPEND untrusted ${abs})
  endforeach()
  if(tests)
    zub_test(${name}_test SOURCES ${tests} LIBS ${name} ${C_TEST_LIBS} LABELS ${C_LABELS})
  endif()
  if(untrusted)
    zub_test(${name}_untrusted_test SOURCES ${untrusted} LIBS ${name} ${C_TEST_LIBS} LABELS untrusted)
  endif()
endfunction()
