// Sends one request with each official provider SDK to a loopback mock and prints, as one JSON
// line, what the SDK made of the mock's answer: {"text": ..., "calls": [{"name", "input"}]}.
// Usage: node llm_sdk_roundtrip.mjs <anthropic|gemini|openai> <base address> [operation.json]
// Without an operation file the request is a chat turn with the tool "search". With one, it is a
// one-shot operation: {"model", "system", "prompt", "maxTokens", "maxTokensKey", "temperature"
// (optional), "messages" (OpenAI's list, optional), "tool": {"name", "description", "schema"}
// (optional, forced)}, made the way each SDK's documentation writes a forced tool.
import { readFileSync } from 'node:fs';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { GoogleGenAI } from '@google/genai';

const [provider, base, operationFile] = process.argv.slice(2);
const key = 'sk-test-123';
const schema = { type: 'object', properties: { q: { type: 'string' } }, required: ['q'] };
const op = operationFile ? JSON.parse(readFileSync(operationFile, 'utf8')) : null;
const withTemperature = (o) => (op.temperature === undefined ? o : { ...o, temperature: op.temperature });

async function anthropic() {
  const client = new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0 });
  const r = await client.messages.create({
    model: 'claude-sonnet-4-20250514',
    max_tokens: 4096,
    system: 'Be brief',
    messages: [{ role: 'user', content: 'Hi' }],
    tools: [{ name: 'search', description: 'Find things', input_schema: schema }],
    tool_choice: { type: 'tool', name: 'search' },
  });
  return {
    text: r.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    calls: r.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, input: b.input })),
  };
}

async function gemini() {
  const client = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: base } });
  const r = await client.models.generateContent({
    model: 'gemini-2.5-flash',
    contents: [{ role: 'user', parts: [{ text: 'Hi' }] }],
    config: {
      systemInstruction: { parts: [{ text: 'Be brief' }] },
      temperature: 0.7, maxOutputTokens: 8192, topP: 0.95, topK: 40,
      tools: [{ functionDeclarations: [{ name: 'search', description: 'Find things', parameters: schema }] }],
    },
  });
  return {
    text: r.candidates[0].content.parts.filter((p) => typeof p.text === 'string').map((p) => p.text).join(''),
    calls: (r.functionCalls ?? []).map((c) => ({ name: c.name, input: c.args })),
  };
}

async function openai() {
  const client = new OpenAI({ apiKey: key, baseURL: base + '/v1', maxRetries: 0 });
  const r = await client.chat.completions.create({
    model: 'gpt-4.1-mini',
    max_tokens: 32000,
    temperature: 0.7,
    messages: [{ role: 'system', content: 'Be brief' }, { role: 'user', content: 'Hi' }],
    tools: [{ type: 'function', function: { name: 'search', description: 'Find things', parameters: schema } }],
    tool_choice: { type: 'function', function: { name: 'search' } },
  });
  const m = r.choices[0].message;
  return {
    text: m.content ?? '',
    calls: (m.tool_calls ?? []).map((c) => ({ name: c.function.name, input: JSON.parse(c.function.arguments) })),
  };
}

async function anthropicOperation() {
  const client = new Anthropic({ apiKey: key, baseURL: base, maxRetries: 0 });
  const request = withTemperature({
    model: op.model,
    max_tokens: op.maxTokens,
    system: op.system,
    messages: [{ role: 'user', content: op.prompt }],
  });
  if (op.tool) {
    request.tools = [{ name: op.tool.name, description: op.tool.description, input_schema: op.tool.schema }];
    request.tool_choice = { type: 'tool', name: op.tool.name };
  }
  const r = await client.messages.create(request);
  return {
    text: r.content.filter((b) => b.type === 'text').map((b) => b.text).join(''),
    calls: r.content.filter((b) => b.type === 'tool_use').map((b) => ({ name: b.name, input: b.input })),
  };
}

async function geminiOperation() {
  const client = new GoogleGenAI({ apiKey: key, httpOptions: { baseUrl: base } });
  const config = withTemperature({
    systemInstruction: { parts: [{ text: op.system }] },
    maxOutputTokens: op.maxTokens, topP: 0.95, topK: 40,
  });
  if (op.tool) {
    config.tools = [{ functionDeclarations: [{ name: op.tool.name, description: op.tool.description, parameters: op.tool.schema }] }];
  }
  const r = await client.models.generateContent({
    model: op.model, contents: [{ role: 'user', parts: [{ text: op.prompt }] }], config,
  });
  return {
    text: r.candidates[0].content.parts.filter((p) => typeof p.text === 'string').map((p) => p.text).join(''),
    calls: (r.functionCalls ?? []).map((c) => ({ name: c.name, input: c.args })),
  };
}

async function openaiOperation() {
  const client = new OpenAI({ apiKey: key, baseURL: base + '/v1', maxRetries: 0 });
  const request = withTemperature({ model: op.model, messages: op.messages, [op.maxTokensKey]: op.maxTokens });
  if (op.tool) {
    request.tools = [{ type: 'function', function: { name: op.tool.name, description: op.tool.description, parameters: op.tool.schema } }];
    request.tool_choice = { type: 'function', function: { name: op.tool.name } };
  }
  const r = await client.chat.completions.create(request);
  const m = r.choices[0].message;
  return {
    text: m.content ?? '',
    calls: (m.tool_calls ?? []).map((c) => ({ name: c.function.name, input: JSON.parse(c.function.arguments) })),
  };
}

const run = op
  ? { anthropic: anthropicOperation, gemini: geminiOperation, openai: openaiOperation }[provider]
  : { anthropic, gemini, openai }[provider];
try {
  console.log(JSON.stringify(await run()));
} catch (e) {
  console.error(String(e?.stack ?? e));
  process.exit(1);
}
