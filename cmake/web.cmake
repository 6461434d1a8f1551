# The pages: built with Vite from web/ and compiled into the static library
# quibrelle_web_resources (see src/shell/web_resources.hpp), which the shell serves from memory.
#
# Two steps, each re-run only when its inputs change:
#   1. `npm run build` in web/ with the build settings in its environment, into <build>/web/dist
#      (each build directory has its own output, so a test and a release build never share pages);
#   2. embed_web_resources turns that directory into a C++ table; it rewrites its output only when
#      the pages really changed, so nothing recompiles after a no-op page build.

find_program(QUIBRELLE_NPM npm REQUIRED)

set(QUIBRELLE_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUIBRELLE_WEB_OUT ${CMAKE_BINARY_DIR}/web)
set(QUIBRELLE_WEB_DIST ${QUIBRELLE_WEB_OUT}/dist)

file(GLOB_RECURSE QUIBRELLE_WEB_SOURCES CONFIGURE_DEPENDS
  ${QUIBRELLE_WEB_DIR}/src/*
  ${QUIBRELLE_WEB_DIR}/windows/*
  ${QUIBRELLE_WEB_DIR}/public/*)
file(GLOB QUIBRELLE_WEB_CONFIG CONFIGURE_DEPENDS
  ${QUIBRELLE_WEB_DIR}/*.html
  ${QUIBRELLE_WEB_DIR}/*.ts
  ${QUIBRELLE_WEB_DIR}/*.json)
# The page tests are not part of the pages.
list(FILTER QUIBRELLE_WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
list(FILTER QUIBRELLE_WEB_CONFIG EXCLUDE REGEX "\\.test\\.tsx?$")

if(QUIBRELLE_TESTING)
  set(quibrelle_web_testing ON)
else()
  set(quibrelle_web_testing OFF)
endif()

add_custom_command(
  OUTPUT ${QUIBRELLE_WEB_OUT}/pages.stamp
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${QUIBRELLE_NPM}
    -DWEB_DIR=${QUIBRELLE_WEB_DIR}
    -DOUT_DIR=${QUIBRELLE_WEB_DIST}
    -DSTAMP=${QUIBRELLE_WEB_OUT}/pages.stamp
    -DQUIBRELLE_VERSION=${QUIBRELLE_VERSION}
    -DQUIBRELLE_IDENTIFIER=${QUIBRELLE_IDENTIFIER}
    -DQUIBRELLE_VENDOR_BASE_URL=${QUIBRELLE_VENDOR_BASE_URL}
    -DQUIBRELLE_WEBSITE_URL=${QUIBRELLE_WEBSITE_URL}
    -DQUIBRELLE_DEEPSEEK_API_ORIGIN=${QUIBRELLE_DEEPSEEK_API_ORIGIN}
    -DQUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN=${QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN}
    -DQUIBRELLE_DEEPSEEK_CHAT_ORIGIN=${QUIBRELLE_DEEPSEEK_CHAT_ORIGIN}
    -DQUIBRELLE_PLATFORM_NAME=${QUIBRELLE_PLATFORM_NAME}
    -DQUIBRELLE_TESTING=${quibrelle_web_testing}
    -P ${CMAKE_SOURCE_DIR}/cmake/web_build.cmake
  DEPENDS ${QUIBRELLE_WEB_SOURCES} ${QUIBRELLE_WEB_CONFIG} ${CMAKE_SOURCE_DIR}/cmake/web_build.cmake
  COMMENT "Building the pages"
  VERBATIM)

# Host tool; built with the same compiler, it only runs during the build.
add_executable(embed_web_resources ${CMAKE_SOURCE_DIR}/tools/web_embed/embed_web_resources.cpp)

set(QUIBRELLE_WEB_RESOURCES_CPP ${QUIBRELLE_WEB_OUT}/web_resources_data.cpp)
add_custom_command(
  OUTPUT ${QUIBRELLE_WEB_OUT}/embed.stamp
  BYPRODUCTS ${QUIBRELLE_WEB_RESOURCES_CPP}
  COMMAND embed_web_resources ${QUIBRELLE_WEB_DIST} ${QUIBRELLE_WEB_RESOURCES_CPP}
  COMMAND ${CMAKE_COMMAND} -E touch ${QUIBRELLE_WEB_OUT}/embed.stamp
  DEPENDS ${QUIBRELLE_WEB_OUT}/pages.stamp embed_web_resources
  COMMENT "Embedding the pages"
  VERBATIM)
add_custom_target(quibrelle_web_pages DEPENDS ${QUIBRELLE_WEB_OUT}/embed.stamp)

add_library(quibrelle_web_resources STATIC ${QUIBRELLE_WEB_RESOURCES_CPP})
add_dependencies(quibrelle_web_resources quibrelle_web_pages)
target_include_directories(quibrelle_web_resources PUBLIC ${CMAKE_SOURCE_DIR}/src)

if(QUIBRELLE_TESTING)
  find_package(GTest REQUIRED)
  enable_testing()
  add_executable(test_web_resources ${CMAKE_SOURCE_DIR}/tools/web_embed/web_resources_test.cpp)
  target_link_libraries(test_web_resources PRIVATE quibrelle_web_resources GTest::gtest_main)
  target_compile_definitions(test_web_resources PRIVATE QUIBRELLE_WEB_DIST_DIR="${QUIBRELLE_WEB_DIST}")
  target_include_directories(test_web_resources PRIVATE ${CMAKE_BINARY_DIR}/generated)
  add_test(NAME web_resources COMMAND test_web_resources --gtest_brief=1)
  set_tests_properties(web_resources PROPERTIES LABELS web)
endif()
