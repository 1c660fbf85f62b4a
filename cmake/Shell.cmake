# The window shell: the GTK 3 / WebKitGTK windows and plugins in qt_shell, over qt_shell_core, which
# holds every GTK-free part of src/shell (single instance, deep links, bridge protocol, updater),
# tested headless in shell_tests.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

if(NOT TARGET qt_shell_core)
  message(FATAL_ERROR "the window shell needs qt_shell_core (cmake/Frontend.cmake)")
endif()

file(GLOB QT_SHELL_GTK_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/gtk/*.cpp)
add_library(qt_shell STATIC ${QT_SHELL_GTK_SOURCES})
target_link_libraries(qt_shell PUBLIC qt_shell_core qt_core PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_options(qt_shell PRIVATE ${QT_WARNINGS} -Wno-deprecated-declarations)
qt_unity(qt_shell)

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
