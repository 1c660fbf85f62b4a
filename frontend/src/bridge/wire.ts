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
  // "<error text>"}; a long list asked for in pieces comes as {"ok": true, "count": <number>,
  // "newest": <function>, "read": <function>} instead: count is how many items the list has,
  // newest() gives its last items, read(from, to) its items [from, to) (undefined when that is no
  // part of the list or cannot be read). The web process lets the text go once each item has been
  // given.
  answer_ok: "ok",
  answer_value: "value",
  pieces_count: "count",
  pieces_newest: "newest",
  pieces_read: "read",
  // An event: {"event": "<name>", "payload": <value>}.
  event_name: "event",
  event_payload: "payload",
} as const;
