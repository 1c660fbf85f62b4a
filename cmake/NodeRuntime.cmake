# The Node.js runtime beside the executable: links to the system's Node.js.
find_program(QT_SYSTEM_NODE node)
if(QT_SYSTEM_NODE)
  set(QT_NODE_DIR ${CMAKE_BINARY_DIR}/resources/nodejs-linux)
  add_custom_command(OUTPUT ${QT_NODE_DIR}/bin/node
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QT_NODE_DIR}/bin ${QT_NODE_DIR}/lib/node_modules
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${QT_SYSTEM_NODE} ${QT_NODE_DIR}/bin/node
    COMMAND sh -c "for t in npm npx; do [ -e /usr/bin/$t ] && ln -sfn /usr/bin/$t ${QT_NODE_DIR}/bin/$t; done; for d in /usr/share/nodejs/npm /usr/lib/node_modules/npm; do [ -d $d ] && { ln -sfn $d ${QT_NODE_DIR}/lib/node_modules/npm; break; }; done; true"
    VERBATIM)
  add_custom_target(qt_node_runtime ALL DEPENDS ${QT_NODE_DIR}/bin/node)
endif()
