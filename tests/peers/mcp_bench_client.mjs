// The official TypeScript client's figures on the fixture server over stdio, for the benchmark:
//   node mcp_bench_client.mjs <node> <server script> <sequential calls> <parallel calls>
// Prints one JSON line: connect_ms, calls_per_s, p50_us, p99_us, parallel_ms.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [node, script, seqText, parText] = process.argv.slice(2);
const sequential = Number(seqText ?? 2000);
const parallel = Number(parText ?? 1000);
const echo = { name: "echo", arguments: { text: "benchmark" } };

const started = performance.now();
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: node, args: [script], stderr: "ignore" }));
await client.listTools();
await client.listResources();
await client.listPrompts();
const connectMs = performance.now() - started;

for (let i = 0; i < 100; i++) await client.callTool(echo);  // warm-up
const latencies = [];
const seqStart = performance.now();
for (let i = 0; i < sequential; i++) {
  const t = performance.now();
  await client.callTool(echo);
  latencies.push((performance.now() - t) * 1000);
}
const seqSeconds = (performance.now() - seqStart) / 1000;
latencies.sort((a, b) => a - b);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];

const parStart = performance.now();
await Promise.all(Array.from({ length: parallel }, () => client.callTool(echo)));
const parallelMs = performance.now() - parStart;

process.stdout.write(JSON.stringify({
  connect_ms: connectMs, calls_per_s: sequential / seqSeconds, p50_us: pick(0.5), p99_us: pick(0.99), parallel_ms: parallelMs,
}) + "\n");
await client.close();
