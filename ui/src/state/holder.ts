// The smallest observable pieces of the app state: a set of listeners, and one value with its listeners.
// Screens re-render on `subscribe`; the state's own reactions follow the same road.

export class Listeners {
  private fns = new Set<() => void>();

  subscribe(fn: () => void): () => void {
    this.fns.add(fn);
    return () => this.fns.delete(fn);
  }

  notify(): void {
    for (const fn of [...this.fns]) fn();
  }
}

/** One value; `set` notifies only on a change. */
export class Value<T> {
  private readonly listeners = new Listeners();

  constructor(private current: T) {}

  get value(): T {
    return this.current;
  }

  set(next: T): void {
    if (Object.is(next, this.current)) return;
    this.current = next;
    this.listeners.notify();
  }

  subscribe(fn: () => void): () => void {
    return this.listeners.subscribe(fn);
  }
}
