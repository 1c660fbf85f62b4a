/* The page bridge's script, as frontend/ builds it (frontend/src/bridge, into
   frontend/dist-bridge/page_bridge.js), kept in the program with a NUL byte after its end. */
  .section .rodata
  .global qt_page_bridge_script
  .type qt_page_bridge_script, @object
qt_page_bridge_script:
  .incbin QT_PAGE_BRIDGE_SCRIPT
  .global qt_page_bridge_script_end
  .type qt_page_bridge_script_end, @object
qt_page_bridge_script_end:
  .byte 0
  .section .note.GNU-stack,"",%progbits
