# The build identifier: the first 12 hex digits of the commit, fixed when the
# build is configured; all zeros outside a checkout.
set(ORVANE_BUILD_ID "000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify -q HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING ${_head} 0 12 ORVANE_BUILD_ID)
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_id.hpp.in
               ${CMAKE_BINARY_DIR}/generated/orvane_build_id.hpp @ONLY)
add_library(orvane-build-id INTERFACE)
target_include_directories(orvane-build-id INTERFACE ${CMAKE_BINARY_DIR}/generated)
