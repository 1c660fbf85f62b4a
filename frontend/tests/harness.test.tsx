// The test harness itself: nothing a test started outlives it. Each pair of tests runs in order;
// the first leaves work behind, the second finds it done or cancelled.
import { render } from "@testing-library/preact";
import { useEffect } from "preact/hooks";
import { describe, expect, test } from "vitest";

describe("effects deferred to after the next frame", () => {
  const log: string[] = [];
  function Polling() {
    useEffect(() => {
      log.push("started");
      const poll = setInterval(() => log.push("tick"), 60_000);
      return () => {
        clearInterval(poll);
        log.push("stopped");
      };
    }, []);
    return <p>polling</p>;
  }

  test("a component whose effect runs after mounting is left mounted", async () => {
    render(<Polling />);
    await expect.poll(() => log).toContain("started");
  });

  test("is unmounted and its clean-up has run before the next test starts", () => {
    expect(log).toEqual(["started", "stopped"]);
    expect(document.body.innerHTML).toBe("");
  });
});

describe("timers", () => {
  let ticks = 0;

  test("a test that leaves an interval running", () => {
    setInterval(() => ticks++, 1);
    setTimeout(() => ticks++, 1);
  });

  test("finds it cancelled", async () => {
    const before = ticks;
    // A live 1 ms interval, due long before, would fire ahead of this later and longer timer.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(ticks).toBe(before);
  });
});
