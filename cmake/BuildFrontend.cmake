# Builds frontend/ with npm: installs the locked packages when they are missing or out of date,
# then runs the build and touches the stamp.
#
# The output lands in the checkout (frontend/dist, frontend/dist-bridge), shared by every build tree
# of it. A key of the sources it was built from (their paths and contents) is kept beside it; a tree
# that finds the key of its own sources there uses that output instead of building it again, and
# does not rewrite files another tree's tests may be reading.
set(_lock ${QT_FRONTEND_DIR}/package-lock.json)
set(_installed ${QT_FRONTEND_DIR}/node_modules/.package-lock.json)
set(_key_file ${QT_FRONTEND_DIR}/node_modules/.quillora-dist-key)
if(NOT EXISTS ${_installed} OR ${_lock} IS_NEWER_THAN ${_installed})
  file(REMOVE ${_key_file})
  execute_process(COMMAND ${QT_NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${QT_FRONTEND_DIR} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci in frontend/ failed (${_rc})")
  endif()
endif()

set(_key "")
if(DEFINED QT_FRONTEND_SOURCE_LIST)
  file(STRINGS ${QT_FRONTEND_SOURCE_LIST} _sources)
  foreach(_source IN LISTS _sources)
    file(SHA256 ${_source} _hash)
    string(APPEND _key "${_source} ${_hash}\n")
  endforeach()
  string(SHA256 _key "${_key}")
endif()
if(_key AND EXISTS ${_key_file} AND EXISTS ${QT_FRONTEND_DIR}/dist/index.html
   AND EXISTS ${QT_FRONTEND_DIR}/dist-bridge/page_bridge.js)
  file(READ ${_key_file} _built_from)
  if(_built_from STREQUAL _key)
    message(STATUS "frontend/dist is already built from these sources")
    file(TOUCH ${QT_FRONTEND_STAMP})
    return()
  endif()
endif()

# The key goes before the build (a build that fails leaves none) and is written once it succeeds.
file(REMOVE ${_key_file})
execute_process(COMMAND ${QT_NPM} run build --silent
                WORKING_DIRECTORY ${QT_FRONTEND_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm run build in frontend/ failed (${_rc})")
endif()
if(_key)
  file(WRITE ${_key_file} "${_key}")
endif()
file(TOUCH ${QT_FRONTEND_STAMP})
