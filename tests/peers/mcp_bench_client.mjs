// The official TypeScript client's figures for the benchmark, on a server over stdio:
//   node mcp_bench_client.mjs round <sequential> <parallel> <tool> <arguments JSON> <command> [args...]
//     one JSON line: connect_ms (start, handshake, the three listings), calls_per_s, p50_us,
//     p99_us (sequential calls), parallel_ms (that many calls at once)
//   node mcp_bench_client.mjs memory <calls> <tool> <arguments JSON> <command> [args...]
//     one JSON line: rss_before_kb, rss_after_kb (resident memory around that many sequential calls)
//   node mcp_bench_client.mjs connect <tool> <arguments JSON> <command> [args...]
//     one JSON line: connect_ms, and nothing else is done
//   node mcp_bench_client.mjs connect-default-env ...
//     the same, with the server given only what the transport passes on by itself
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const argv = process.argv.slice(2);
const mode = argv.shift();
const counts = mode === "round" ? [Number(argv.shift()), Number(argv.shift())]
  : mode === "memory" ? [Number(argv.shift())] : [];
const call = { name: argv.shift(), arguments: JSON.parse(argv.shift()) };
const [command, ...args] = argv;

const started = performance.now();
const client = new Client({ name: "bench", version: "1.0.0" });
// The server gets this process's whole environment, as the program's own client hands it on:
// left to itself the transport passes only a few variables, and what the server inherits weighs
// on its start (node reads NODE_EXTRA_CA_CERTS, for one, before it runs a line).
const env = mode === "connect-default-env" ? undefined : process.env;
await client.connect(new StdioClientTransport({ command, args, env, stderr: "ignore" }));
await client.listTools();
await client.listResources();
await client.listPrompts();
const connectMs = performance.now() - started;
if (mode.startsWith("connect")) {
  process.stdout.write(JSON.stringify({ connect_ms: connectMs }) + "\n");
  await client.close();
  process.exit(0);
}
for (let i = 0; i < 100; i++) await client.callTool(call);  // warm-up

if (mode === "memory") {
  const before = process.memoryUsage().rss;
  for (let i = 0; i < counts[0]; i++) await client.callTool(call);
  const after = process.memoryUsage().rss;
  process.stdout.write(JSON.stringify({ rss_before_kb: before / 1024, rss_after_kb: after / 1024 }) + "\n");
} else {
  const [sequential, parallel] = counts;
  const latencies = [];
  const seqStart = performance.now();
  for (let i = 0; i < sequential; i++) {
    const t = performance.now();
    await client.callTool(call);
    latencies.push((performance.now() - t) * 1000);
  }
  const seqSeconds = (performance.now() - seqStart) / 1000;
  latencies.sort((a, b) => a - b);
  const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  const parStart = performance.now();
  await Promise.all(Array.from({ length: parallel }, () => client.callTool(call)));
  const parallelMs = performance.now() - parStart;
  process.stdout.write(JSON.stringify({
    connect_ms: connectMs, calls_per_s: sequential / seqSeconds, p50_us: pick(0.5), p99_us: pick(0.99),
    parallel_ms: parallelMs,
  }) + "\n");
}
await client.close();
