# One CTest test per GoogleTest suite of a test program, instead of one per case: each suite's cases
# run in one process, which saves a start of the program per case (under the sanitizers a start
# costs more than many a case). The suites are read from the program after each build, as
# gtest_discover_tests reads its cases; a failing suite's output names its failing cases.
#
# qt_discover_test_suites(target LABELS label TIMEOUT seconds)
function(qt_discover_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABELS;TIMEOUT" "")
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${ctest_file}"
            -D "LABELS=${arg_LABELS}" -D "TIMEOUT=${arg_TIMEOUT}"
            -P ${CMAKE_SOURCE_DIR}/cmake/TestSuitesScan.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  # CTest reads the suites through a file written now: a program not built yet (a build of some
  # targets only) shows as one test that says so, instead of stopping ctest before it runs anything.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
       "if(EXISTS \"${ctest_file}\")\n"
       "  include(\"${ctest_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
