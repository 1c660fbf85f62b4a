// The names the page's bridge shares with the native side. src/shell/page_channel.hpp names the
// same for the C++ sides, in its namespace `page` (tests/page_bridge.test.ts holds the two to each
// other).
export const wire = {
  // The page's global: the bridge to the native side.
  global: "__QUILLORA__",
  // The web process's native bridge object: post(message, reply, inPieces) sends a call's message,
  // and its function `onevent` receives each event message.
  native_post: "post",
  native_onevent: "onevent",
  // A call: {"id": <number>, "cmd": "<command or plugin key>", "args": <value>}.
  call_id: "id",
  call_command: "cmd",
  call_args: "args",
  // Its answer: {"id": <id>, "ok": true, "value": <value>} or {"id": <id>, "ok": false, "value":
  // "<error text>"}; a long list asked for in pieces comes as {"ok": true, "newest": <function>,
  // "next": <function>} instead: newest() gives its last items, each next() the next piece from
  // its start, and null once all have been given.
  answer_ok: "ok",
  answer_value: "value",
  pieces_newest: "newest",
  pieces_next: "next",
  // An event: {"event": "<name>", "payload": <value>}.
  event_name: "event",
  event_payload: "payload",
} as const;
