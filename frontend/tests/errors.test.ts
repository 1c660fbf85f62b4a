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
      "The provider answered 529 <unknown status code>: Overloaded",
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
