// Sends one request with each official provider SDK to a loopback mock and prints, as one JSON
// line, what the SDK made of the mock's canned answer: {"text": ..., "calls": [{"name", "input"}]}.
// Usage: node llm_sdk_roundtrip.mjs <anthropic|gemini|openai> <base address>
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { GoogleGenAI } from '@google/genai';

const [provider, base] = process.argv.slice(2);
const key = 'sk-test-123';
const schema = { type: 'object', properties: { q: { type: 'string' } }, required: ['q'] };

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

const run = { anthropic, gemini, openai }[provider];
try {
  console.log(JSON.stringify(await run()));
} catch (e) {
  console.error(String(e?.stack ?? e));
  process.exit(1);
}
