// Failures in plain words: no database text on any screen, a provider's long answer cut and kept
// behind the details, and a missing command told apart from a command that merely fails.
import { describe, expect, test } from "vitest";
import { commands } from "../src/commands.ts";
import { CommandError, explain, explainText, isMissingCommand } from "../src/errors.ts";
import { installBridge } from "./support/bridge.ts";

const html = `<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body>${"<p>trace line</p>".repeat(200)}</body></html>`;

describe("error texts in plain words", () => {
  test.each([
    ["a unique constraint", "UNIQUE constraint failed: users.email", "The program could not read or write its local data. Please try again.", false],
    ["a locked database behind a prefix", "Failed to get desk: database is locked", "The program could not read or write its local data. Please try again.", false],
    ["a missing table", "no such table: desks", "The program could not read or write its local data. Please try again.", false],
    ["an HTML error page from the key check", `API validation failed: 500 Internal Server Error - ${html}`, "The provider answered 500 Internal Server Error.", true],
    [
      "a JSON error from the key check",
      'API validation failed: 529 <unknown status code> - {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}',
      "The provider is overloaded right now and could not answer. Please try again in a moment.",
      true,
    ],
    [
      "a model error in a conversation",
      'Interaction failed: Anthropic API error: {"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum"}}',
      "Anthropic answered with an error: prompt is too long: 250000 tokens > 200000 maximum",
      true,
    ],
    ["a model error with an HTML body", `OpenAI API error: ${html}`, "OpenAI answered with an error: 500 Internal Server Error", true],
    ["an Anthropic error page in a conversation", `Interaction failed: API request failed: ${html}`, "The provider answered with an error: 500 Internal Server Error", true],
    ["an unreachable model", "Interaction failed: Request failed: Couldn't connect to server", "The provider could not be reached.", true],
    ["an unreachable provider", "Failed to validate API key: Couldn't connect to server", "The provider could not be reached to check the key.", true],
    ["a short plain text", "Invalid API key", "Invalid API key", false],
  ])("%s", (_, text, summary, hasDetails) => {
    const e = explainText(text);
    expect(e.summary).toBe(summary);
    expect(e.details !== null).toBe(hasDetails);
    expect(e.summary).not.toMatch(/constraint|sqlite|no such table|<html|<p>/i);
    expect(e.summary.length).toBeLessThanOrEqual(300);
    if (e.details) expect(e.details.length).toBeLessThan(2100);
  });

  // Each kind of trouble with a model provider in the words a user can act on, the provider named
  // where the text says which; what the provider said stays behind Details.
  const overloaded = "is overloaded right now and could not answer. Please try again in a moment.";
  const limited = "is getting more requests from this API key than it allows (its rate limit). Wait a minute, then try again.";
  test.each([
    ["an overloaded Anthropic (529)", 'Interaction failed: API request failed: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}', `The provider ${overloaded}`],
    ["an overloaded Gemini (503)", 'Gemini API error: {"error":{"code":503,"message":"The model is overloaded. Please try again later.","status":"UNAVAILABLE"}}', `Google Gemini ${overloaded}`],
    ["an unavailable service page (503)", "OpenAI API error: <html><head><title>503 Service Unavailable</title></head></html>", `OpenAI ${overloaded}`],
    ["a magic operation on an overloaded provider", 'Magic operation request failed: API request failed: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}}', `The provider ${overloaded}`],
    ["Anthropic's rate limit (429)", 'Interaction failed: API request failed: {"type":"error","error":{"type":"rate_limit_error","message":"Number of request tokens has exceeded your per-minute rate limit"}}', `The provider ${limited}`],
    ["Gemini's rate limit (429)", 'Gemini API error: {"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED"}}', `Google Gemini ${limited}`],
    ["a rate limit met by the key check", "API validation failed: 429 Too Many Requests - {}", `The provider ${limited}`],
    ["an OpenAI quota used up", 'OpenAI API error: {"error":{"message":"You exceeded your current quota, please check your plan and billing details.","type":"insufficient_quota","code":"insufficient_quota"}}', "OpenAI refused the request: the account's credit or usage quota is used up. Check your plan with OpenAI."],
    ["a key Anthropic refuses (401)", 'Interaction failed: API request failed: {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}', "The provider did not accept the API key. Check or replace the key in Settings."],
    ["a key OpenAI refuses (401)", 'OpenAI API error: {"error":{"message":"Incorrect API key provided: sk-...","type":"invalid_request_error","code":"invalid_api_key"}}', "OpenAI did not accept the API key. Check or replace the key in Settings."],
    ["a key without permission (403)", 'Gemini API error: {"error":{"code":403,"message":"Permission denied.","status":"PERMISSION_DENIED"}}', "Google Gemini did not accept the API key. Check or replace the key in Settings."],
    ["an answer without content", 'Interaction failed: Invalid response: "content" is missing or not a list', "The model sent an empty answer. Please try again."],
    ["a Gemini answer without candidates", "Interaction failed: No candidates in Gemini response", "The model sent an empty answer. Please try again."],
    ["an empty body", "Interaction failed: Failed to parse JSON: parse error at line 1, column 1: attempting to parse an empty input", "The provider sent an empty answer. Please try again."],
    ["a time-out", "Interaction failed: Request timed out", "The provider did not answer in time. Please try again."],
    ["a time-out of the transport", "Interaction failed: Request failed: Timeout was reached", "The provider did not answer in time. Please try again."],
    ["a magic operation's time limit", "Magic operation request failed: Google Gemini did not answer within 5 minutes", "Google Gemini did not answer within 5 minutes. Please try again."],
    ["an answer cut off", "Interaction failed: Failed to read response: Transferred a partial file", "The provider's answer broke off before it was complete. Please try again."],
  ])("%s", (_, text, summary) => {
    const e = explainText(text);
    expect(e.summary).toBe(summary);
    expect(e.summary).not.toMatch(/[{}<>]|_error|API request|Interaction failed/);
  });

  test("a file outside the readable folders is named by its file name, its path behind Details", () => {
    const path = `/home/ada/${"deep/".repeat(40)}report.pdf`;
    const e = explainText(`forbidden path: ${path}`);
    expect(e.summary).toBe("The program may not open report.pdf: it is outside the folders the program reads.");
    expect(e.details).toBe(path);
  });

  test("a long text without a known form is cut, and the whole of its start kept in the details", () => {
    const text = "x".repeat(5000);
    const e = explainText(text);
    expect(e.summary.length).toBeLessThanOrEqual(241);
    expect(e.details).toMatch(/^x{2000}… \(3,000 more characters\)$/);
  });
});

describe("a missing command", () => {
  test("is the dispatcher's answer for the command that was called, nothing else", async () => {
    installBridge({
      mcp_connect_server: () => {
        throw new Error("command npx not found");
      },
    });
    const missing = await commands.vaultList().catch((e) => e);
    const failing = await commands.connect("d1", 1).catch((e) => e);
    expect(missing).toBeInstanceOf(CommandError);
    expect(isMissingCommand(missing)).toBe(true);
    expect(explain(missing, "The vault").summary).toBe("The vault is not available in this build.");
    expect(isMissingCommand(failing)).toBe(false);
    expect(explain(failing, "Connecting MCP servers").summary).toBe("command npx not found");
    expect(isMissingCommand("command vault_list_credentials not found")).toBe(false);
  });
});
