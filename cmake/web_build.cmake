# Runs the page build for cmake/web.cmake: `npm run build` in WEB_DIR into OUT_DIR, with the
# build settings (SETTINGS, a list of NAME=value) in the environment, then touches STAMP.
foreach(var NPM WEB_DIR OUT_DIR STAMP SETTINGS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "web_build.cmake: ${var} is not set")
  endif()
endforeach()

# scripts/setup installs the page dependencies from the lockfile; a build tree set up by hand
# may not have run it yet.
if(NOT EXISTS ${WEB_DIR}/node_modules/.package-lock.json)
  message(STATUS "Installing the page dependencies (npm ci)")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${WEB_DIR}
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
  endif()
endif()

foreach(setting IN LISTS SETTINGS)
  string(FIND "${setting}" "=" at)
  string(SUBSTRING "${setting}" 0 ${at} name)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${setting}" ${at} -1 value)
  set(ENV{${name}} "${value}")
endforeach()

execute_process(
  COMMAND ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page build failed in ${WEB_DIR}")
endif()
file(TOUCH ${STAMP})
