# Combined ("unity") builds: a library's sources compiled a few at a time in combined files, so the
# heavy headers and their templates are worked through once per group instead of once per source.
# Off by default (a change to one file then rebuilds its whole group); the test command turns it on.
#
# cmake/unity_groups.py reads each source (outside comments and literals) and forms the groups so
# that no name a source keeps to itself can meet another's: a source that declares anything at file
# scope but named namespaces (and aliases of namespaces), defines a macro or includes something
# other than a header is compiled on its own, and two sources share a group only when their
# namespaces differ, neither encloses the other and neither names the other's namespace. The
# groups are made again whenever a source changes.
option(QT_UNITY_BUILD "Compile each target's sources in combined groups (faster full builds)" OFF)
set(QT_UNITY_GROUP_SIZE 8 CACHE STRING "The most sources in one combined group")
set(QT_LIBRARY_UNITY read CACHE STRING "MEASURING ONLY: read | folder | none")
if(QT_UNITY_BUILD)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()

# The target's own C++ sources, as absolute paths, in OUT.
function(_qt_cpp_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(paths "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$")
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      list(APPEND paths ${path})
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Compiles the target in the groups its sources were given (UNITY_GROUP), if any were.
function(_qt_combine target combined)
  if(combined EQUAL 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Combined, every source counts as included from the group's file: the warning about a type in
  # an included file that holds a type of internal linkage would name each file's own lambdas.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()

function(qt_unity target)
  if(NOT QT_UNITY_BUILD)
    return()
  endif()
  _qt_cpp_sources(${target} sources)
  set(paths "")
  foreach(path IN LISTS sources)
    set(own "")
    foreach(property SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(own OR NOT EXISTS ${path})
      continue()  # generated, kept apart, or built with flags of its own
    endif()
    list(APPEND paths ${path})
  endforeach()
  if(QT_LIBRARY_UNITY STREQUAL "none")
    return()
  elseif(QT_LIBRARY_UNITY STREQUAL "folder")
    _qt_folder_groups(${target} "${paths}")
    return()
  endif()
  set(script ${CMAKE_SOURCE_DIR}/cmake/unity_groups.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${paths})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} ${QT_UNITY_GROUP_SIZE} ${paths}
                  OUTPUT_VARIABLE lines RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Unity groups of ${target} could not be formed: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  set(combined 0)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([-0-9]+)\t(.+)$")
      continue()
    endif()
    set(group ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(group STREQUAL "-")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${target}_${group}")
      math(EXPR combined "${combined} + 1")
    endif()
  endforeach()
  _qt_combine(${target} ${combined})
endfunction()

# Test programs, in combined builds, compile the files of one folder together, in groups of at most
# QT_UNITY_GROUP_SIZE: GoogleTest, JSON and the coroutine machinery are then parsed and generated once
# per group instead of once per file, which is most of a test file's compile time. Test files define
# no macros and give the helpers they keep to themselves names that no other file of their folder
# uses (a clash is a compile error: two definitions in one group).
function(qt_test_unity target)
  if(NOT QT_UNITY_BUILD)
    return()
  endif()
  _qt_cpp_sources(${target} sources)
  _qt_folder_groups(${target} "${sources}")
endfunction()

function(_qt_folder_groups target sources)
  set(folders "")
  foreach(path IN LISTS sources)
    cmake_path(GET path PARENT_PATH folder)
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(files_${key} "")
    endif()
    list(APPEND files_${key} ${path})
  endforeach()
  set(combined 0)
  foreach(key IN LISTS folders)
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    # As many groups as the size allows, the folder's files dealt among them in turn.
    math(EXPR groups "(${count} + ${QT_UNITY_GROUP_SIZE} - 1) / ${QT_UNITY_GROUP_SIZE}")
    set(index 0)
    foreach(path IN LISTS files_${key})
      math(EXPR group "${index} % ${groups}")
      set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
        UNITY_GROUP "${target}_${combined}_${group}")
      math(EXPR index "${index} + 1")
    endforeach()
    math(EXPR combined "${combined} + 1")
  endforeach()
  _qt_combine(${target} ${combined})
endfunction()
