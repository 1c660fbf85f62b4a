// Work put off until the page has drawn: it runs once, after the frame's own work, or after a
// while where no frame is drawn (a page kept hidden).
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { afterNextFrame } from "../src/lazy.ts";

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "performance"] }));
afterEach(() => vi.useRealTimers());

describe("work after the next frame", () => {
  test("runs once the frame's callbacks are done, not within them, and only once", () => {
    const ran: string[] = [];
    afterNextFrame(() => ran.push("task"));
    requestAnimationFrame(() => ran.push("frame"));
    vi.advanceTimersByTime(17);
    expect(ran).toEqual(["frame", "task"]);
    vi.advanceTimersByTime(1000);
    expect(ran).toEqual(["frame", "task"]);
  });

  test("runs after half a second where no frame comes, and not again when one does", () => {
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const task = vi.fn();
    afterNextFrame(task);
    vi.advanceTimersByTime(499);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(1);
    const frame = raf.mock.calls[0][0];
    frame(0);
    vi.runAllTimers();
    expect(task).toHaveBeenCalledTimes(1);
  });
});
