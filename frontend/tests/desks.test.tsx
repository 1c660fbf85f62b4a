// The desk sidebar's name fields: one edit ends once, however it ends.
import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, expect, test } from "vitest";
import * as store from "../src/store.ts";
import { Main } from "../src/ui/Main.tsx";
import { flush, installBridge } from "./support/bridge.ts";

afterEach(cleanup);

const research = {
  id: "d1", name: "Research", description: null, category: "general", integrations: "[]", theme: null,
  enrichedData: null, systemPrompt: null, position: 1, createdAt: "2025-06-01T12:00:00Z",
};

beforeEach(() => {
  store.desks.value = [research];
  store.deskId.value = null;
  store.conversationId.value = null;
});

// Enter ends the edit, and the field then loses its focus as it goes away: the blur must not
// create or rename a second time.
test.each([
  ["a new desk", "New desk", "New desk name", "create_desk"],
  ["a renamed desk", "Rename Research", "Desk name", "update_desk"],
])("%s is stored once when Enter is followed by the field's blur", async (_, button, field, command) => {
  const bridge = installBridge({
    create_desk: { ...research, id: "d2", name: "Writing" },
    update_desk: null,
    get_desks: [research],
    get_conversations_for_desk: [],
    get_prompts_for_desk: [],
    get_help_desk_resource_ids: [],
  });
  render(<Main />);
  fireEvent.click(screen.getByRole("button", { name: button }));
  const input = screen.getByRole("textbox", { name: field });
  fireEvent.input(input, { target: { value: "Writing" } });
  fireEvent.keyDown(input, { key: "Enter" });
  fireEvent.blur(input);
  await flush();
  expect(bridge.called(command)).toHaveLength(1);
});
