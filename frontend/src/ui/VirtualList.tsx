// A list that renders only the rows in and near the view. Row heights are measured once shown and
// estimated before; the list keeps to the bottom while new rows arrive if it was at the bottom.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";

interface Props<T> {
  items: T[];
  keyOf: (item: T) => string;
  // Rows that only hold the place of an item not there yet: at the estimated height, keyed by
  // their place.
  isPlaceholder?: (item: T) => boolean;
  render: (item: T) => ComponentChildren;
  estimate?: number;
  overscan?: number;
  footer?: ComponentChildren;
  label: string;
  // A change of this value brings the view back to the newest rows (another conversation opened,
  // a message sent).
  pin?: unknown;
  // Told the first and last row in view whenever they change.
  onView?: (first: number, last: number) => void;
}

// How long after a list is filled the rows around its view are drawn.
const WIDEN_AFTER_MS = 150;

export function VirtualList<T>({
  items,
  keyOf,
  isPlaceholder = () => false,
  render,
  estimate = 96,
  overscan = 600,
  footer,
  label,
  pin,
  onView,
}: Props<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(800);
  const [version, setVersion] = useState(0);
  const stick = useRef(true);
  // Where the list was last scrolled to keep it at the bottom (none since it was told to).
  const keptAt = useRef<number | null>(null);
  const pinned = useRef(pin);
  if (pinned.current !== pin) {
    pinned.current = pin;
    stick.current = true;
    keptAt.current = null;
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

  const rowKey = (i: number) => (isPlaceholder(items[i]) ? `\0${i}` : keyOf(items[i]));
  const offsets = useMemo(() => {
    const out = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) {
      const item = items[i];
      out[i + 1] = out[i] + (isPlaceholder(item) ? estimate : (heights.current.get(keyOf(item)) ?? estimate));
    }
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
  const viewFirst = rowAt(top);
  const viewLast = Math.min(items.length - 1, rowAt(top + viewport));
  const told = useRef(onView);
  told.current = onView;
  // Told as the rows are placed, before the frame is drawn: what is read next may depend on it.
  useLayoutEffect(() => {
    if (viewLast >= viewFirst) told.current?.(viewFirst, viewLast);
  }, [viewFirst, viewLast]);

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
      if (list && stick.current) keepAtBottom(list);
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
    if (stick.current) keepAtBottom(el);
  });

  // Keeps the list at its bottom, unless the user has scrolled it away from where it was kept
  // (its scroll event may still be to come while rows change): then the list stays where it is.
  const keepAtBottom = (el: HTMLElement) => {
    const kept = keptAt.current;
    if (kept !== null && el.scrollTop < Math.min(kept, el.scrollHeight - el.clientHeight) - 1) {
      stick.current = false;
      keptAt.current = null;
      setScrollTop(el.scrollTop);
      return;
    }
    el.scrollTop = el.scrollHeight;
    keptAt.current = el.scrollTop;
  };

  const onScroll = () => {
    const el = scroller.current!;
    stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
    keptAt.current = stick.current ? el.scrollTop : null;
    setScrollTop(el.scrollTop);
  };

  const rows = [];
  for (let i = first; i < last; i++) {
    const key = rowKey(i);
    // A placeholder is not measured (it keeps the estimate): it carries its place, not a key.
    const mark = isPlaceholder(items[i]) ? { "data-placeholder": i } : { "data-row": key };
    rows.push(
      <div key={key} {...mark} class="vrow" style={{ transform: `translateY(${offsets[i]}px)` }} role="listitem">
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
