# Combined ("unity") builds: each folder's sources of a target compiled together, in groups of at
# most QT_UNITY_GROUP_SIZE, so that the heavy headers and their templates (JSON, fmt, the coroutine
# machinery of Boost.Asio, GoogleTest in the test programs) are parsed and generated once per group
# instead of once per source. Off by default (a change to one file then rebuilds its whole group);
# the test command turns it on.
#
# The files of one folder share a namespace, and a file in a group sees all that the files before
# it declared. So a helper that a file keeps to itself has a name no other file of its folder uses:
# the same declaration twice is a compile error, but a function of that name with other parameters
# would join the other file's overloads unnoticed. A file undefines the macros it defines and puts
# no using-directive at namespace scope. A source with compile options, definitions or include
# folders of its own is compiled on its own (CMake leaves it out of the groups).
option(QT_UNITY_BUILD "Compile each folder's sources in combined groups (faster full builds)" OFF)
set(QT_UNITY_GROUP_SIZE 8 CACHE STRING "The most sources in one combined group")

function(qt_unity target)
  if(NOT QT_UNITY_BUILD)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(folders "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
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
  if(combined EQUAL 0)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Combined, every source counts as included from the group's file: the warning about a type in
  # an included file that holds a type of internal linkage would name each file's own lambdas.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endfunction()
