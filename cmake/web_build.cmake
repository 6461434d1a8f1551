# Runs the page build for cmake/web.cmake: `npm run build` in WEB_DIR into OUT_DIR, with the
# build settings (the QUIBRELLE_* variables) in the environment, then touches STAMP.
set(settings
  QUIBRELLE_VERSION QUIBRELLE_IDENTIFIER QUIBRELLE_VENDOR_BASE_URL QUIBRELLE_WEBSITE_URL QUIBRELLE_DEEPSEEK_API_ORIGIN
  QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN QUIBRELLE_DEEPSEEK_CHAT_ORIGIN QUIBRELLE_PLATFORM_NAME QUIBRELLE_TESTING)
foreach(var NPM WEB_DIR OUT_DIR STAMP ${settings})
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

foreach(name IN LISTS settings)
  set(ENV{${name}} "${${name}}")
endforeach()

execute_process(
  COMMAND ${NPM} run --silent build -- --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${WEB_DIR}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The page build failed in ${WEB_DIR}")
endif()
file(TOUCH ${STAMP})
