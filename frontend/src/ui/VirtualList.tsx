// A list that renders only the rows in and near the view. Row heights are measured once shown and
// estimated before; the list keeps to the bottom while new rows arrive if it was at the bottom.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";

interface Props<T> {
  items: T[];
  keyOf: (item: T) => string;
  render: (item: T) => ComponentChildren;
  estimate?: number;
  overscan?: number;
  footer?: ComponentChildren;
  label: string;
  // A change of this value brings the view back to the newest rows (another conversation opened,
  // a message sent).
  pin?: unknown;
}

// How long after a list is filled the rows around its view are drawn.
const WIDEN_AFTER_MS = 150;

export function VirtualList<T>({ items, keyOf, render, estimate = 96, overscan = 600, footer, label, pin }: Props<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(800);
  const [version, setVersion] = useState(0);
  const stick = useRef(true);
  const pinned = useRef(pin);
  if (pinned.current !== pin) {
    pinned.current = pin;
    stick.current = true;
  }

  // A list just filled (a conversation opened) draws the rows in view first, and the rows above
  // and below them a moment later: its first frame costs only what it shows.
  const reach = useRef(overscan);
  const filled = useRef(items.length > 0);
  if (items.length === 0) filled.current = false;
  else if (!filled.current) {
    filled.current = true;
    reach.current = 0;
  }
  const widen = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (reach.current === overscan || widen.current !== null) return;
    widen.current = setTimeout(() => {
      widen.current = null;
      reach.current = overscan;
      setVersion((v) => v + 1);
    }, WIDEN_AFTER_MS);
  });
  useEffect(
    () => () => {
      if (widen.current !== null) clearTimeout(widen.current);
    },
    [],
  );

  const offsets = useMemo(() => {
    const out = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) out[i + 1] = out[i] + (heights.current.get(keyOf(items[i])) ?? estimate);
    return out;
  }, [items, version, estimate]);
  const total = offsets[items.length];

  // Binary search of the first row whose bottom is below `y`.
  const rowAt = (y: number) => {
    let lo = 0,
      hi = items.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  // A list kept to the bottom is about to be scrolled there (below, once laid out): its rows are
  // the last ones from the first frame on, not the first ones drawn for nothing.
  const top = stick.current ? Math.max(scrollTop, total - viewport) : scrollTop;
  const first = rowAt(Math.max(0, top - reach.current));
  const last = Math.min(items.length, rowAt(top + viewport + reach.current) + 1);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const observer = new ResizeObserver(() => setViewport(el.clientHeight));
    observer.observe(el);
    setViewport(el.clientHeight);
    return () => observer.disconnect();
  }, []);

  // Measures the rows on screen; a changed height shifts the rows below. A row also changes height
  // by itself (a tool call opened, a code block highlighted, an image loaded): the observer sees it.
  const measure = (rows: Iterable<HTMLElement>) => {
    let changed = false;
    for (const row of rows) {
      const key = row.dataset.row;
      const h = row.offsetHeight;
      if (key && h && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) setVersion((v) => v + 1);
  };
  const observer = useRef<ResizeObserver | null>(null);
  const observed = useRef(new Set<HTMLElement>());
  useEffect(() => () => observer.current?.disconnect(), []);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const rows = [...el.querySelectorAll<HTMLElement>("[data-row]")];
    measure(rows);
    observer.current ??= new ResizeObserver((entries) => {
      measure(entries.map((e) => e.target as HTMLElement).filter((e) => e.isConnected));
      const list = scroller.current;
      if (list && stick.current) list.scrollTop = list.scrollHeight;
    });
    const watch = observer.current;
    for (const row of observed.current)
      if (!row.isConnected) {
        watch.unobserve(row);
        observed.current.delete(row);
      }
    const tail = el.querySelector<HTMLElement>("[data-footer]");
    if (tail) rows.push(tail);
    for (const row of rows)
      if (!observed.current.has(row)) {
        watch.observe(row);
        observed.current.add(row);
      }
    if (stick.current) el.scrollTop = el.scrollHeight;
  });

  const onScroll = () => {
    const el = scroller.current!;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    setScrollTop(el.scrollTop);
  };

  const rows = [];
  for (let i = first; i < last; i++) {
    const key = keyOf(items[i]);
    rows.push(
      <div key={key} data-row={key} class="vrow" style={{ transform: `translateY(${offsets[i]}px)` }} role="listitem">
        {render(items[i])}
      </div>,
    );
  }
  return (
    <div class="vlist" ref={scroller} onScroll={onScroll} tabIndex={0} role="list" aria-label={label}>
      <div class="vspace" style={{ height: `${total}px` }}>
        {rows}
      </div>
      <div class="vfooter" data-footer>
        {footer}
      </div>
    </div>
  );
}
