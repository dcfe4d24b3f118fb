// The window has no native frame; this bar replaces it. The window bindings load on first use.
const windowApi = () => import("../native/window");

function run(action: (w: Awaited<ReturnType<typeof windowApi>>) => Promise<unknown>) {
  windowApi()
    .then(action)
    .catch((e) => console.warn("qv: window", e));
}

export function TitleBar() {
  return (
    <header class="titlebar">
      <div
        class="titlebar-drag"
        onMouseDown={(e) => {
          if (e.button === 0) run((w) => w.startDragging());
        }}
        onDblClick={() => run((w) => w.toggleMaximize())}
      >
        QUORVATIDE
      </div>
      <button class="titlebar-btn" aria-label="minimize" onClick={() => run((w) => w.minimizeWindow())}>
        &#x2013;
      </button>
      <button class="titlebar-btn" aria-label="maximize" onClick={() => run((w) => w.toggleMaximize())}>
        &#x25A1;
      </button>
      <button class="titlebar-btn close" aria-label="close" onClick={() => run((w) => w.closeWindow())}>
        &#x2715;
      </button>
    </header>
  );
}
