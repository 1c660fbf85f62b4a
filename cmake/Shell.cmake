# The window shell: the GTK-free parts (single instance, deep links, bridge protocol, updater) in
# qt_shell_base, tested headless; the GTK 3 / WebKitGTK windows and plugins in qt_shell.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

if(TARGET qt_shell_core)
  # qt_shell_core already compiles every src/shell/*.cpp.
  add_library(qt_shell_base INTERFACE)
  target_link_libraries(qt_shell_base INTERFACE qt_shell_core)
else()
  add_library(qt_shell_base STATIC
    ${CMAKE_SOURCE_DIR}/src/shell/url.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/bridge_protocol.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/deep_link.cpp
    ${CMAKE_SOURCE_DIR}/src/shell/single_instance.cpp)
  target_link_libraries(qt_shell_base PUBLIC qt_core)
  target_compile_options(qt_shell_base PRIVATE ${QT_WARNINGS})
endif()

file(GLOB QT_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(qt_shell STATIC ${QT_SHELL_GTK_SOURCES})
target_link_libraries(qt_shell PUBLIC qt_shell_base qt_core PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_options(qt_shell PRIVATE ${QT_WARNINGS} -Wno-deprecated-declarations)
if(TARGET qt_shell_core)
  target_link_libraries(qt_shell PUBLIC qt_shell_core)
endif()

# The Node.js runtime beside the executable: links to the system's Node.js.
find_program(QT_SYSTEM_NODE node)
if(QT_SYSTEM_NODE)
  set(QT_NODE_DIR ${CMAKE_BINARY_DIR}/resources/nodejs-linux)
  add_custom_command(OUTPUT ${QT_NODE_DIR}/bin/node
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QT_NODE_DIR}/bin ${QT_NODE_DIR}/lib/node_modules
    COMMAND ${CMAKE_COMMAND} -E create_symlink /usr/bin/node ${QT_NODE_DIR}/bin/node
    COMMAND sh -c "for t in npm npx; do [ -e /usr/bin/$t ] && ln -sfn /usr/bin/$t ${QT_NODE_DIR}/bin/$t; done; for d in /usr/share/nodejs/npm /usr/lib/node_modules/npm; do [ -d $d ] && { ln -sfn $d ${QT_NODE_DIR}/lib/node_modules/npm; break; }; done; true"
    VERBATIM)
  add_custom_target(qt_node_runtime ALL DEPENDS ${QT_NODE_DIR}/bin/node)
endif()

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
