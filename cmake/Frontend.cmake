# The front end: built with npm into frontend/dist, packed into the embedded asset table, and the
# GTK-free shell library (configuration, assets, capabilities) that carries it.
enable_language(ASM)

find_program(QT_NPM npm REQUIRED)
find_program(QT_GPERF gperf REQUIRED)

set(QT_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(QT_FRONTEND_DIST ${QT_FRONTEND_DIR}/dist)
set(QT_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/frontend/build.stamp)
# The page bridge's script, built on its own beside the page (vite.bridge.config.ts).
set(QT_PAGE_BRIDGE_SCRIPT ${QT_FRONTEND_DIR}/dist-bridge/page_bridge.js)

# The update signature public key: base64 of a minisign public key file (152 characters). The default
# is a development key; release builds set the public half of the release signing key.
set(QT_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTA3OERFOTZCQTIyNkMzOQpSV1E1YkNLNmx0NTQ0TU41cENXb0dsc2ZxMzBjOEZzQlZiTkZwUnYyMW96amVrVnNEZDZ4K1hPdQo="
  CACHE STRING "Update signature public key (base64 of the minisign public key file)")
string(LENGTH "${QT_UPDATER_PUBKEY}" _qt_pubkey_length)
if(NOT _qt_pubkey_length EQUAL 152)
  message(FATAL_ERROR "QT_UPDATER_PUBKEY must be the 152-character base64 form of a minisign public key file")
endif()

file(GLOB_RECURSE QT_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${QT_FRONTEND_DIR}/src/*
  ${QT_FRONTEND_DIR}/public/*)
list(APPEND QT_FRONTEND_SOURCES
  ${QT_FRONTEND_DIR}/index.html
  ${QT_FRONTEND_DIR}/package.json
  ${QT_FRONTEND_DIR}/package-lock.json
  ${QT_FRONTEND_DIR}/tsconfig.json
  ${QT_FRONTEND_DIR}/vite.config.ts
  ${QT_FRONTEND_DIR}/vite.bridge.config.ts)

# The list of sources goes to the build step, which skips npm when frontend/dist and dist-bridge
# were last built from these very files (by this tree or another one of the same checkout).
set(QT_FRONTEND_SOURCE_LIST ${CMAKE_BINARY_DIR}/frontend/sources.txt)
string(REPLACE ";" "\n" _qt_frontend_lines "${QT_FRONTEND_SOURCES}")
file(WRITE ${QT_FRONTEND_SOURCE_LIST} "${_qt_frontend_lines}\n")
add_custom_command(
  OUTPUT ${QT_FRONTEND_STAMP}
  BYPRODUCTS ${QT_PAGE_BRIDGE_SCRIPT}
  COMMAND ${CMAKE_COMMAND} -DQT_NPM=${QT_NPM} -DQT_FRONTEND_DIR=${QT_FRONTEND_DIR}
          -DQT_FRONTEND_STAMP=${QT_FRONTEND_STAMP} -DQT_FRONTEND_SOURCE_LIST=${QT_FRONTEND_SOURCE_LIST}
          -P ${CMAKE_SOURCE_DIR}/cmake/BuildFrontend.cmake
  DEPENDS ${QT_FRONTEND_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/BuildFrontend.cmake
  COMMENT "Building the front end (npm run build)"
  VERBATIM)
add_custom_target(qt_frontend DEPENDS ${QT_FRONTEND_STAMP})

# The packing tool, built for the build machine and run on frontend/dist.
add_executable(qt_asset_pack ${CMAKE_SOURCE_DIR}/tools/asset_pack.cpp)
target_compile_options(qt_asset_pack PRIVATE ${QT_WARNINGS})
target_link_libraries(qt_asset_pack PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(QT_ASSET_OUT ${CMAKE_BINARY_DIR}/generated/assets)
add_custom_command(
  OUTPUT ${QT_ASSET_OUT}/assets.blob ${QT_ASSET_OUT}/assets_blob.S ${QT_ASSET_OUT}/asset_keys.gperf
         ${QT_ASSET_OUT}/asset_table.cpp ${QT_ASSET_OUT}/asset_keys_hash.inc
  COMMAND $<TARGET_FILE:qt_asset_pack> ${QT_FRONTEND_DIST} ${QT_ASSET_OUT}
  COMMAND ${QT_GPERF} --output-file=${QT_ASSET_OUT}/asset_keys_hash.inc ${QT_ASSET_OUT}/asset_keys.gperf
  DEPENDS qt_asset_pack ${QT_FRONTEND_STAMP}
  COMMENT "Packing frontend/dist into the embedded asset table"
  VERBATIM)
set_source_files_properties(${QT_ASSET_OUT}/assets_blob.S PROPERTIES
  OBJECT_DEPENDS ${QT_ASSET_OUT}/assets.blob)

file(GLOB QT_SHELL_CORE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
set(QT_PAGE_BRIDGE_EMBED ${CMAKE_SOURCE_DIR}/src/shell/page_bridge_script.S)
set_source_files_properties(${QT_PAGE_BRIDGE_EMBED} PROPERTIES
  COMPILE_DEFINITIONS "QT_PAGE_BRIDGE_SCRIPT=\"${QT_PAGE_BRIDGE_SCRIPT}\""
  OBJECT_DEPENDS "${QT_FRONTEND_STAMP};${QT_PAGE_BRIDGE_SCRIPT}")
add_library(qt_shell_core STATIC ${QT_SHELL_CORE_SOURCES}
  ${QT_ASSET_OUT}/asset_table.cpp ${QT_ASSET_OUT}/assets_blob.S ${QT_PAGE_BRIDGE_EMBED})
target_include_directories(qt_shell_core PRIVATE ${QT_ASSET_OUT})
target_compile_options(qt_shell_core PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${QT_WARNINGS}>)
target_compile_definitions(qt_shell_core PRIVATE QT_UPDATER_PUBKEY="${QT_UPDATER_PUBKEY}")
target_compile_definitions(qt_shell_core PUBLIC QT_HAVE_SHELL_CORE=1)
target_link_libraries(qt_shell_core PUBLIC qt_core)
target_precompile_headers(qt_shell_core REUSE_FROM qt_core)
qt_unity(qt_shell_core)
