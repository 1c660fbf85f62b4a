// Sends the smallest request ("Hi", one output token) through a provider's official SDK to a
// loopback mock and prints what the SDK made of the answer as one JSON line:
//   {"ok":true,"text":"..."}  or  {"ok":false,"status":401,"error":"AuthenticationError","message":"..."}
// Usage: node sdk_accepts.mjs <anthropic|gemini|openai> <base URL>   (the key in QT_TEST_API_KEY)
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { GoogleGenAI } from '@google/genai';

const [provider, baseURL] = process.argv.slice(2);
const apiKey = process.env.QT_TEST_API_KEY ?? '';

async function ask() {
  switch (provider) {
    case 'anthropic': {
      const client = new Anthropic({ apiKey, baseURL, maxRetries: 0 });
      const answer = await client.messages.create({
        model: 'claude-3-7-sonnet-latest', max_tokens: 1, messages: [{ role: 'user', content: 'Hi' }],
      });
      return answer.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
    }
    case 'gemini': {
      const client = new GoogleGenAI({ apiKey, httpOptions: { baseUrl: baseURL } });
      const answer = await client.models.generateContent({
        model: 'gemini-2.5-flash', contents: [{ role: 'USER', parts: [{ text: 'Hi' }] }],
        config: { maxOutputTokens: 1 },
      });
      return answer.text;
    }
    case 'openai': {
      const client = new OpenAI({ apiKey, baseURL: `${baseURL}/v1`, maxRetries: 0 });
      const answer = await client.chat.completions.create({
        model: 'gpt-4o', max_tokens: 1, messages: [{ role: 'user', content: 'Hi' }],
      });
      return answer.choices[0].message.content;
    }
    default:
      throw new Error(`unknown provider ${provider}`);
  }
}

try {
  const text = await ask();
  console.log(JSON.stringify({ ok: true, text: text ?? null }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, status: e.status ?? e.code ?? null, error: e.constructor.name, message: String(e.message) }));
}
