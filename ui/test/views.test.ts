import { options } from "preact";
import { describe, expect, it, vi } from "vitest";

describe("the page's views", () => {
  // Such a hook (React's compatibility layer installs them) runs for every element of every draw, over each
  // of its props: the connection screen's first draw and each scroll and latency batch of the list pay.
  it("add no hook to every element or event Preact makes", async () => {
    // What the frame reads of the browser when it loads.
    vi.stubGlobal("navigator", { hardwareConcurrency: 8 });
    vi.stubGlobal("location", { search: "" });
    try {
      await import("../src/ui/App");
    } finally {
      vi.unstubAllGlobals();
    }
    expect({ vnode: options.vnode, event: options.event }).toEqual({ vnode: undefined, event: undefined });
  });
});
