// One ordered road for the commands that change what runs outside the page. The native half runs tasks in
// parallel, so a stop sent while a start is still in flight could finish first and the late start would
// leave a core, the system proxy or the tunnel up. Each job starts only after the previous one has answered.
export class CommandQueue {
  private last: Promise<void> = Promise.resolve();
  private pending = 0;

  run<T>(job: () => Promise<T>): Promise<T> {
    const go = (): Promise<T> => {
      try {
        return job();
      } catch (e) {
        return Promise.reject(e);
      }
    };
    // An idle queue sends at once, so a lone command leaves in the same turn as its caller.
    const p = this.pending === 0 ? go() : this.last.then(go);
    this.pending++;
    this.last = p.then(
      () => {
        this.pending--;
      },
      () => {
        this.pending--;
      },
    );
    return p;
  }

  get busy(): boolean {
    return this.pending > 0;
  }
}
