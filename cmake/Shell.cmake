# The window shell: the GTK 3 / WebKitGTK windows and plugins in qt_shell, over qt_shell_core, which
# holds every GTK-free part of src/shell (single instance, deep links, bridge protocol, updater),
# tested headless in shell_tests.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The toolkit's and WebKit's link flags export every symbol of an executable, for a program that
# has GModule look up its own functions by name, which this one never does. Exported, the
# program's symbols make a table of several hundred kilobytes that the start-up reads and every
# library's symbol lookup passes first.
foreach(_toolkit PkgConfig::GTK3 PkgConfig::WEBKIT)
  get_target_property(_link_options ${_toolkit} INTERFACE_LINK_OPTIONS)
  if(_link_options)
    list(REMOVE_ITEM _link_options "-Wl,--export-dynamic")
    set_target_properties(${_toolkit} PROPERTIES INTERFACE_LINK_OPTIONS "${_link_options}")
  endif()
endforeach()

if(NOT TARGET qt_shell_core)
  message(FATAL_ERROR "the window shell needs qt_shell_core (cmake/Frontend.cmake)")
endif()

file(GLOB QT_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(qt_shell STATIC ${QT_SHELL_GTK_SOURCES})
target_link_libraries(qt_shell PUBLIC qt_shell_core qt_core PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_options(qt_shell PRIVATE ${QT_WARNINGS} -Wno-deprecated-declarations)
target_precompile_headers(qt_shell REUSE_FROM qt_core)
qt_unity(qt_shell)

# The page bridge's half in the web process: a web process extension that WebKit loads into each
# page's process from the folder web-extensions beside the executable.
pkg_check_modules(WEBKIT_WEB_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(qt_page_bridge_extension MODULE ${CMAKE_SOURCE_DIR}/src/shell/gtk/web_process/page_bridge_extension.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/list_pieces.cpp)
target_include_directories(qt_page_bridge_extension PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qt_page_bridge_extension PRIVATE PkgConfig::WEBKIT_WEB_EXTENSION)
target_compile_options(qt_page_bridge_extension PRIVATE ${QT_WARNINGS})
set_target_properties(qt_page_bridge_extension PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-extensions
  CXX_VISIBILITY_PRESET hidden)
target_compile_definitions(qt_shell PRIVATE QT_WEB_EXTENSIONS_DIR="${CMAKE_BINARY_DIR}/web-extensions")
add_dependencies(qt_shell qt_page_bridge_extension)

# The quillora:// handler for the user: `ninja install-desktop-entry`.
set(QT_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/quillora-tallisen.desktop)
file(GENERATE OUTPUT ${QT_DESKTOP_ENTRY} CONTENT "[Desktop Entry]
Type=Application
Name=Quillora Tallisen
Comment=Quillora Tallisen - Enterprise AI Assistant
Exec=$<TARGET_FILE:quillora-tallisen> %u
Terminal=false
Categories=Office;
MimeType=x-scheme-handler/quillora;
")
add_custom_target(install-desktop-entry
  COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/install-desktop-entry.sh ${QT_DESKTOP_ENTRY}
  DEPENDS quillora-tallisen
  VERBATIM)
