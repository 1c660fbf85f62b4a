# The core library: everything but the process entry and the window shell.
file(GLOB_RECURSE QT_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp)
list(FILTER QT_CORE_SOURCES EXCLUDE REGEX "/src/(main|shell)/")

add_library(qt_core STATIC ${QT_CORE_SOURCES})
target_include_directories(qt_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(qt_core PRIVATE ${QT_WARNINGS})
target_compile_definitions(qt_core PUBLIC BOOST_ASIO_NO_DEPRECATED)
# Every user compiles with -pthread (GTK's and the HTTP library's flags bring it to some), so that
# one precompiled header set, made with it, serves all of them.
target_compile_options(qt_core PUBLIC $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
target_link_libraries(qt_core PUBLIC
  Threads::Threads Boost::headers SQLite::SQLite3
  OpenSSL::Crypto OpenSSL::SSL ICU::uc nlohmann_json::nlohmann_json fmt::fmt
  PkgConfig::BROTLI ${HTTPLIB_LINK_LIBRARIES})
# The heavy headers nearly every source includes (the JSON library, fmt, the coroutine parts of
# Boost.Asio behind runtime/runtime.hpp), parsed once per target.
target_precompile_headers(qt_core PUBLIC
  <string> <vector> <map> <memory> <optional> <expected> <functional> <mutex>
  <nlohmann/json.hpp> ${CMAKE_SOURCE_DIR}/src/runtime/json_instances.hpp <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/thread_pool.hpp>)
# libcurl is loaded at the first request (runtime/http_client.cpp): only its headers are needed here.
target_include_directories(qt_core PRIVATE $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(qt_core PUBLIC ${CMAKE_DL_LIBS})
if(TARGET qt_assets)
  target_link_libraries(qt_core PUBLIC qt_assets)
endif()
# cpp-httplib serves the OAuth loopback callback; only that file sees its header and flags (and so
# it is compiled on its own in combined builds too).
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/oauth/callback_server.cpp PROPERTIES
  COMPILE_OPTIONS "${HTTPLIB_CFLAGS}" SKIP_PRECOMPILE_HEADERS ON)
qt_unity(qt_core)
