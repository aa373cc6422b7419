# orvane_component(<target> [HEADER_ONLY] [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...])
#
# Builds one component from the directory it is called in: include/ is public,
# src/*.cpp make the library, tests/*.cpp make one GoogleTest executable
# <target>-tests registered with CTest. The C++ namespace is the target name
# with dashes turned into underscores.
function(orvane_component target)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(ARG_HEADER_ONLY OR NOT _srcs)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  else()
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(ORVANE_TESTS)
    orvane_tests(${target} DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# orvane_tests(<target> DIR <dir> DEPS ...): one test executable from <dir>/*.cpp.
function(orvane_tests target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(${target}-tests ${_tests})
  target_include_directories(${target}-tests PRIVATE ${ARG_DIR})
  target_link_libraries(${target}-tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}-tests DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()
