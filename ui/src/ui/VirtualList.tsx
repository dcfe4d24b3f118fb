// A list that draws only the rows in view (fixed row height, a few rows of overscan). It scrolls by itself,
// or, given the element that scrolls around it, follows that element's scroll.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export interface VirtualListProps<T> {
  items: readonly T[];
  rowHeight: number;
  overscan?: number;
  /** The scrolling element that holds the list; none: the list scrolls by itself. */
  scroller?: HTMLElement | null;
  render(item: T, index: number): ComponentChildren;
  class?: string;
}

// Rows drawn before the first measurement.
const FIRST_VIEW_PX = 900;

export function visible_range(
  top: number,
  view: number,
  count: number,
  rowHeight: number,
  overscan: number,
): [number, number] {
  const start = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const end = Math.min(count, Math.ceil((Math.max(0, top) + view) / rowHeight) + overscan);
  return [Math.min(start, end), end];
}

export function VirtualList<T>({ items, rowHeight, overscan = 6, scroller, render, class: cls }: VirtualListProps<T>) {
  const own = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState<[number, number]>(() =>
    visible_range(0, FIRST_VIEW_PX, items.length, rowHeight, overscan),
  );

  const measure = () => {
    const el = scroller ?? own.current;
    const list = body.current;
    if (!el || !list) return;
    let top = el.scrollTop;
    if (scroller) top -= list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    const next = visible_range(top, el.clientHeight, items.length, rowHeight, overscan);
    setRange((cur) => (cur[0] === next[0] && cur[1] === next[1] ? cur : next));
  };
  const measureRef = useRef(measure);
  measureRef.current = measure;

  useLayoutEffect(() => measure(), [items.length, scroller]);

  useEffect(() => {
    const el = scroller ?? own.current;
    if (!el) return;
    const onScroll = () => measureRef.current();
    el.addEventListener("scroll", onScroll, { passive: true });
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(onScroll) : null;
    ro?.observe(el);
    return () => {
      el.removeEventListener("scroll", onScroll);
      ro?.disconnect();
    };
  }, [scroller]);

  const [start, end] = [Math.min(range[0], items.length), Math.min(range[1], items.length)];
  const rows: ComponentChildren[] = [];
  // Rows are keyed by their slot, so a scroll reuses the elements already drawn and only changes their
  // content: creating rows (and their images) anew costs far more than updating them.
  const pool = Math.max(32, Math.ceil((end - start) / 32) * 32);
  for (let i = start; i < end; i++) {
    const item = items[i];
    rows.push(
      <div
        key={i % pool}
        class="vrow"
        style={{ transform: `translateY(${i * rowHeight}px)`, height: `${rowHeight}px` }}
      >
        {render(item, i)}
      </div>,
    );
  }
  const inner = (
    <div ref={body} class="vlist-body" style={{ height: `${items.length * rowHeight}px` }}>
      {rows}
    </div>
  );
  if (scroller !== undefined) return <div class={`vlist follow ${cls ?? ""}`}>{inner}</div>;
  return (
    <div ref={own} class={`vlist own ${cls ?? ""}`}>
      {inner}
    </div>
  );
}
