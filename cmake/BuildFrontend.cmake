# Builds frontend/ with npm: installs the locked packages when they are missing or out of date,
# then runs the build and touches the stamp.
set(_lock ${QT_FRONTEND_DIR}/package-lock.json)
set(_installed ${QT_FRONTEND_DIR}/node_modules/.package-lock.json)
if(NOT EXISTS ${_installed} OR ${_lock} IS_NEWER_THAN ${_installed})
  execute_process(COMMAND ${QT_NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY ${QT_FRONTEND_DIR} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci in frontend/ failed (${_rc})")
  endif()
endif()
execute_process(COMMAND ${QT_NPM} run build --silent
                WORKING_DIRECTORY ${QT_FRONTEND_DIR} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "npm run build in frontend/ failed (${_rc})")
endif()
file(TOUCH ${QT_FRONTEND_STAMP})
