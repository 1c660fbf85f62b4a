// A small MCP server for the tests, on the official SDK: delays, errors, silence, error-output
// floods, a child that dies mid-call, bearer checks, stateful and stateless streamable HTTP.
//
//   node mcp_fixture_server.mjs                 stdio
//   PORT=n node mcp_fixture_server.mjs --http   streamable HTTP on 127.0.0.1:n/mcp
//        [--stateless] [--json] [--bearer TOKEN]
// Behaviour switches (environment):
//   FIXTURE_SILENT=1            read requests, never answer
//   FIXTURE_LIST_DELAY_MS=n     delay every tools/list answer
//   FIXTURE_NO_RESOURCES=1      no resources capability ("Method not found")
//   FIXTURE_STDERR_LINES=n      write n lines to standard error at start
//   FIXTURE_TOOL_PREFIX=p       prefix of every tool name
//   FIXTURE_START_DELAY_MS=n    wait n milliseconds before reading anything
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema, ListToolsRequestSchema, ListResourcesRequestSchema, ReadResourceRequestSchema,
  ListPromptsRequestSchema, GetPromptRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const env = process.env;
const argv = process.argv.slice(2);
const flag = (name) => argv.includes(name);
const option = (name) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : undefined; };
const prefix = env.FIXTURE_TOOL_PREFIX ?? "";
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const extraTools = [];

const baseTools = () => [
  { name: `${prefix}echo`, description: "Echoes its text", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
  { name: `${prefix}sleep`, description: "Answers after ms milliseconds", inputSchema: { type: "object", properties: { ms: { type: "number" } } } },
  { name: `${prefix}fail`, inputSchema: { type: "object" } },
  { name: `${prefix}crash`, description: "Ends the process mid-call", inputSchema: { type: "object" } },
  { name: `${prefix}flood_stderr`, description: "Writes many lines to standard error", inputSchema: { type: "object", properties: { lines: { type: "number" } } } },
  { name: `${prefix}args`, description: "Answers with the arguments it got", inputSchema: { type: "object" } },
  { name: `${prefix}add_tool`, description: "Adds a tool to the list", inputSchema: { type: "object", properties: { name: { type: "string" } } } },
  ...extraTools,
];

function makeServer() {
  const capabilities = { tools: {}, prompts: {} };
  if (!env.FIXTURE_NO_RESOURCES) capabilities.resources = {};
  const server = new Server({ name: "quillora-fixture", version: "1.0.0" }, { capabilities });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (env.FIXTURE_LIST_DELAY_MS) await sleep(Number(env.FIXTURE_LIST_DELAY_MS));
    return { tools: baseTools() };
  });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    const name = req.params.name.slice(prefix.length);
    const args = req.params.arguments;
    switch (name) {
      case "echo": return { content: [{ type: "text", text: String(args?.text ?? "") }] };
      case "sleep": await sleep(Number(args?.ms ?? 0)); return { content: [{ type: "text", text: "slept" }] };
      case "fail": throw new Error("fixture failure");
      case "crash": setTimeout(() => process.exit(3), 10); await sleep(60_000); return { content: [] };
      case "flood_stderr": {
        const line = "x".repeat(200);
        for (let i = 0; i < Number(args?.lines ?? 1000); i++) process.stderr.write(`flood ${i} ${line}\n`);
        return { content: [{ type: "text", text: "flooded" }] };
      }
      case "args": return { content: [{ type: "text", text: JSON.stringify(args === undefined ? "none" : args) }] };
      case "add_tool": extraTools.push({ name: String(args?.name ?? "extra"), inputSchema: { type: "object" } }); return { content: [{ type: "text", text: "added" }] };
      default: return { content: [{ type: "text", text: `unknown tool ${name}` }], isError: true };
    }
  });
  if (!env.FIXTURE_NO_RESOURCES) {
    server.setRequestHandler(ListResourcesRequestSchema, async () => ({
      resources: [{ name: "Fixture notes", uri: "fixture://notes", mimeType: "text/plain" }],
    }));
    server.setRequestHandler(ReadResourceRequestSchema, async (req) => ({
      contents: [{ uri: req.params.uri, mimeType: "text/plain", text: "notes" }],
    }));
  }
  server.setRequestHandler(ListPromptsRequestSchema, async () => ({
    prompts: [{ name: "greet", arguments: [{ name: "who", description: "Whom to greet" }] }],
  }));
  server.setRequestHandler(GetPromptRequestSchema, async (req) => ({
    messages: [{ role: "user", content: { type: "text", text: `hello ${req.params.arguments?.who ?? "nobody"}` } }],
  }));
  return server;
}

if (env.FIXTURE_START_DELAY_MS) await sleep(Number(env.FIXTURE_START_DELAY_MS));
for (let i = 0; i < Number(env.FIXTURE_STDERR_LINES ?? 0); i++) process.stderr.write(`start noise ${i} ${"y".repeat(300)}\n`);

if (env.FIXTURE_SILENT) {
  process.stdin.resume();  // keep reading, never answer
} else if (!flag("--http")) {
  await makeServer().connect(new StdioServerTransport());
} else {
  const bearer = option("--bearer");
  const stateless = flag("--stateless");
  const json = flag("--json");
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    if (!req.url.startsWith("/mcp")) { res.writeHead(404).end(); return; }
    if (bearer && req.headers.authorization !== `Bearer ${bearer}`) {
      res.writeHead(401, { "content-type": "application/json" }).end(JSON.stringify({ error: "unauthorized" }));
      return;
    }
    let body;
    if (req.method === "POST") {
      const chunks = [];
      for await (const c of req) chunks.push(c);
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    }
    if (stateless) {
      const server = makeServer();
      const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: json });
      res.on("close", () => { transport.close(); server.close(); });
      await server.connect(transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? sessions.get(sid) : undefined;
    if (!transport) {
      if (sid || req.method !== "POST") { res.writeHead(404).end(); return; }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(), enableJsonResponse: json,
        onsessioninitialized: (id) => sessions.set(id, transport),
      });
      transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(Number(env.PORT), "127.0.0.1", () => process.stdout.write(`listening ${httpServer.address().port}\n`));
}
