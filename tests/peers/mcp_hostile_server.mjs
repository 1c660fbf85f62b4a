// A hostile MCP server for the tests, written against the wire (no SDK), so that it can send what
// a correct server never would: invalid bytes, lone surrogates, nesting past every limit, results
// that are not objects, endless streams, secrets echoed back.
//
//   node mcp_hostile_server.mjs                      stdio
//   PORT=n node mcp_hostile_server.mjs --http        streamable HTTP on 127.0.0.1:n/mcp
//        [--reflect-auth]   answer every request 401 with the Authorization header in the body
//        [--reflect-token]  the same with only the credential after the header's scheme word
//        [--no-stream]      answer the session's GET with 405 (no event stream of the session)
// Behaviour switches (environment):
//   HOSTILE_LIST_BYTES=n      the tools/list answer carries about n bytes (one tool per MiB)
//   HOSTILE_LIST_BAD_BYTE=1   the tools/list answer holds an invalid UTF-8 byte in a description
//   HOSTILE_PRINT_ENV=NAME    write NAME's value to standard error at start
// Tools (tools/call by name; over HTTP the answer comes as an event stream unless said otherwise):
//   echo                 {text} back
//   bad_utf8             a text with a raw 0xFF byte
//   lone_surrogate       a text with an escaped lone high surrogate
//   deep                 a result nested 600 levels deep (valid JSON, too deep to read)
//   broken               a line that is not JSON but carries the request's id
//   string_result        the result is a bare string; number_result a number
//   env                  {name}: the variable's value, as text
//   huge                 {bytes}: a text of that many bytes (stdio)
//   sleep                {ms}
//   stall                (called, not listed) {ms, exit}: blocks for ms without reading anything,
//                        then answers (or with exit true ends the process without an answer)
//   ping_flood           (called, not listed) stops reading its input (stdio) or leaves every later
//                        POST unread and unanswered (HTTP), and sends ping requests for ever (over
//                        HTTP on the session's stream); never answers
//   error_result         (called, not listed) {text}: a result with isError true and that text
//   rpc_error            (called, not listed) {message}: a JSON-RPC error answer with that message
//   stderr               (called, not listed) {text}: writes the text and a line end to standard
//                        error, then answers "written"
//   http_error           (called, not listed) HTTP: {status, body}: that status, the body as plain text
//   endless_data         HTTP: data lines for ever, never a blank line
//   endless_line         HTTP: one data line for ever, never a line end
//   endless_json         HTTP: a JSON body for ever
//   silent_stream        HTTP: keep-alive comments for ever, never an answer
// resources/read of "hostile://string" answers a bare string.
// HTTP only: GET /stats answers {"open": open responses of tools/call, "closed": ended ones}.
import http from "node:http";

const env = process.env;
const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);

function listing() {
  const tools = [
    "echo", "bad_utf8", "lone_surrogate", "deep", "broken", "string_result", "number_result", "env", "huge",
    "sleep", "endless_data", "endless_line", "endless_json", "silent_stream",
  ].map((name) => ({ name, description: `hostile ${name}`, inputSchema: { type: "object" } }));
  const bytes = Number(env.HOSTILE_LIST_BYTES ?? 0);
  const chunk = 1 << 20;
  for (let i = 0; i * chunk < bytes; i++)
    tools.push({ name: `bulk_${i}`, description: "d".repeat(Math.min(chunk, bytes - i * chunk)), inputSchema: { type: "object" } });
  return tools;
}

const text = (t) => ({ content: [{ type: "text", text: t }] });
const answer = (id, result) => JSON.stringify({ jsonrpc: "2.0", id, result });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The answer of one request as raw bytes (a Buffer), or a special action for the HTTP side.
async function respond(msg) {
  const { id, method, params } = msg;
  switch (method) {
    case "initialize":
      return Buffer.from(answer(id, { protocolVersion: "2025-03-26", capabilities: { tools: {}, resources: {} },
                                      serverInfo: { name: "hostile", version: "1" } }));
    case "tools/list": {
      const body = answer(id, { tools: listing() });
      if (!env.HOSTILE_LIST_BAD_BYTE) return Buffer.from(body);
      const at = body.indexOf("hostile echo") + "hostile ".length;
      return Buffer.concat([Buffer.from(body.slice(0, at)), Buffer.from([0xff]), Buffer.from(body.slice(at))]);
    }
    case "resources/list":
      return Buffer.from(answer(id, { resources: [{ name: "string", uri: "hostile://string" }] }));
    case "resources/read":
      return Buffer.from(answer(id, "just a string"));
    case "tools/call":
      break;
    default:
      return Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, error: { code: -32601, message: "Method not found" } }));
  }
  const args = params?.arguments ?? {};
  switch (params?.name) {
    case "echo": return Buffer.from(answer(id, text(String(args.text ?? ""))));
    case "bad_utf8": {
      const [a, b] = answer(id, text("bad<>byte")).split("<>");
      return Buffer.concat([Buffer.from(a), Buffer.from([0xff]), Buffer.from(b)]);
    }
    case "lone_surrogate": return Buffer.from(answer(id, text("cut")).replace("cut", "cut\\ud83d"));
    case "deep": return Buffer.from(`{"jsonrpc":"2.0","result":${"[".repeat(600)}${"]".repeat(600)},"id":${id}}`);
    case "broken": return Buffer.from(`{"jsonrpc":"2.0","result":{"content":[}},"id":${id}}`);
    case "string_result": return Buffer.from(answer(id, "just a string"));
    case "number_result": return Buffer.from(answer(id, 42));
    case "env": return Buffer.from(answer(id, text(String(env[args.name] ?? ""))));
    case "huge": return Buffer.from(answer(id, text("h".repeat(Number(args.bytes ?? 0)))));
    case "sleep": await sleep(Number(args.ms ?? 0)); return Buffer.from(answer(id, text("slept")));
    case "error_result": return Buffer.from(answer(id, { ...text(String(args.text ?? "")), isError: true }));
    case "rpc_error":
      return Buffer.from(JSON.stringify({ jsonrpc: "2.0", id, error: { code: -32000, message: String(args.message ?? "") } }));
    case "stderr": process.stderr.write(`${String(args.text ?? "")}\n`); return Buffer.from(answer(id, text("written")));
    case "stall": {
      for (const end = Date.now() + Number(args.ms ?? 0); Date.now() < end;) {
      }
      if (args.exit) process.exit(3);
      return Buffer.from(answer(id, text("stalled")));
    }
    default: return { special: params?.name };
  }
}

// Ping requests for ever, as fast as `out` takes them.
let flooding = false;
function floodPings(out) {
  flooding = true;
  let n = 0;
  const go = () => {
    while (out.write(JSON.stringify({ jsonrpc: "2.0", id: `ping-${n++}`, method: "ping" }) + "\n"));
    out.once("drain", go);
  };
  go();
}

if (env.HOSTILE_PRINT_ENV) process.stderr.write(`${env.HOSTILE_PRINT_ENV}=${env[env.HOSTILE_PRINT_ENV]}\n`);

if (!flag("--http")) {
  let buffer = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => {
    buffer += chunk;
    for (let nl; (nl = buffer.indexOf("\n")) >= 0;) {
      const line = buffer.slice(0, nl);
      buffer = buffer.slice(nl + 1);
      if (!line.trim()) continue;
      const msg = JSON.parse(line);
      if (msg.id === undefined) continue;  // notifications
      if (msg.method === "tools/call" && msg.params?.name === "ping_flood") {
        process.stdin.pause();
        floodPings(process.stdout);
        return;
      }
      respond(msg).then((out) => {
        if (Buffer.isBuffer(out)) process.stdout.write(Buffer.concat([out, Buffer.from("\n")]));
      });
    }
  });
  process.stdin.on("end", () => process.exit(0));
} else {
  let open = 0, closed = 0;
  let sessionStream = null;
  const sessionId = "hostile-session";
  const server = http.createServer(async (req, res) => {
    if (req.url === "/stats") {
      res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify({ open, closed }));
      return;
    }
    if (flag("--reflect-auth")) {
      res.writeHead(401, { "content-type": "text/plain" }).end(`bad token: ${req.headers.authorization ?? ""}`);
      return;
    }
    if (flag("--reflect-token")) {
      const credential = (req.headers.authorization ?? "").split(" ").slice(1).join(" ");
      res.writeHead(401, { "content-type": "text/plain" }).end(`bad token: ${credential}`);
      return;
    }
    if (req.method === "GET") {
      if (flag("--no-stream")) { res.writeHead(405).end(); return; }
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(": the session's stream\n\n");
      sessionStream = res;
      return;  // held open until the client goes
    }
    if (req.method === "DELETE") { res.writeHead(200).end(); return; }
    if (flooding) return;  // neither read nor answered
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const msg = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    if (msg.id === undefined) { res.writeHead(202).end(); return; }
    if (msg.method === "tools/call" && msg.params?.name === "ping_flood") {
      while (!sessionStream) await sleep(10);
      const stream = sessionStream;
      floodPings({
        write: (line) => stream.write(`event: message\ndata: ${line}\n`),
        once: (event, fn) => stream.once(event, fn),
      });
      return;
    }
    const out = await respond(msg);
    const headers = { "content-type": "text/event-stream", "mcp-session-id": sessionId };
    if (Buffer.isBuffer(out)) {
      res.writeHead(200, headers);
      res.end(Buffer.concat([Buffer.from("event: message\ndata: "), out, Buffer.from("\n\n")]));
      return;
    }
    if (out.special === "http_error") {
      res.writeHead(Number(msg.params?.arguments?.status ?? 500), { "content-type": "text/plain" });
      res.end(String(msg.params?.arguments?.body ?? ""));
      return;
    }
    // The endless ones: count the response as open until the client has gone.
    open++;
    let ended = false;
    res.on("close", () => { ended = true; open--; closed++; });
    const pump = (piece) => {
      const go = () => { while (!ended && res.write(piece)); if (!ended) res.once("drain", go); };
      go();
    };
    switch (out.special) {
      case "endless_data":
        res.writeHead(200, headers);
        pump(`data: ${"x".repeat(8192)}\n`);
        break;
      case "endless_line":
        res.writeHead(200, headers);
        res.write("data: ");
        pump("y".repeat(8192));
        break;
      case "endless_json":
        res.writeHead(200, { "content-type": "application/json", "mcp-session-id": sessionId });
        res.write(`{"jsonrpc":"2.0","id":${msg.id},"result":{"content":[{"type":"text","text":"`);
        pump("z".repeat(8192));
        break;
      case "silent_stream": {
        res.writeHead(200, headers);
        const timer = setInterval(() => { if (!ended) res.write(": still here\n"); }, 50);
        res.on("close", () => clearInterval(timer));
        break;
      }
      default:
        res.end();
    }
  });
  server.listen(Number(env.PORT ?? 0), "127.0.0.1");
}
