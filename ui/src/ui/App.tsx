import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../native/bridge";
import { loadStartInfo, type StartInfo } from "../core/startup";
import { flagUrl, leadingFlagCode } from "../core/flags";
import { TitleBar } from "./TitleBar";

function Flag({ name }: { name: string }) {
  const code = leadingFlagCode(name);
  const [failed, setFailed] = useState(false);
  if (!code) return null;
  if (failed) return <span class="flag-badge">{code.toUpperCase()}</span>;
  return <img class="flag" src={flagUrl(code)} alt={code.toUpperCase()} onError={() => setFailed(true)} />;
}

export function App() {
  const [info, setInfo] = useState<StartInfo | null>(null);
  const [toggles, setToggles] = useState(0);
  const [link, setLink] = useState<string | null>(null);

  useEffect(() => {
    const unlisten: Array<Promise<() => Promise<void>>> = [];
    loadStartInfo(invoke).then((i) => {
      setInfo(i);
      if (i.deepLink) setLink(i.deepLink);
      console.info(`qv: ready platform=${i.platform} version=${i.version}`);
    });
    unlisten.push(
      listen<null>("tray://toggle", () => {
        setToggles((n) => n + 1);
        console.info("qv: tray toggle");
      }),
    );
    unlisten.push(
      listen<string[]>("deep-link://new-url", (e) => {
        const url = e.payload?.[0] ?? null;
        setLink(url);
        console.info(`qv: deep link ${url}`);
      }),
    );
    // The shell hides the window on close; the page's polling slows down while it is hidden.
    const onVisibility = () => console.info(`qv: visibility ${document.visibilityState}`);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      document.removeEventListener("visibilitychange", onVisibility);
      for (const u of unlisten) u.then((f) => f()).catch(() => {});
    };
  }, []);

  return (
    <div class="frame">
      <TitleBar />
      <main class="content">
        <h1 class="brand">QUORVATIDE</h1>
        <p class="line" data-testid="platform">
          Platform: <b>{info?.platform ?? "…"}</b>
        </p>
        <p class="line" data-testid="version">
          Version: <b>{info?.version ?? "…"}</b>
        </p>
        <p class="line" data-testid="toggles">
          Tray toggles: <b>{toggles}</b>
        </p>
        {link && (
          <p class="line" data-testid="deep-link">
            Link: <code>{link}</code>
          </p>
        )}
        <p class="line">
          <Flag name={"\u{1F1E9}\u{1F1EA} Frankfurt"} /> <Flag name={"\u{1F1E6}\u{1F1E6} Nowhere"} />
        </p>
      </main>
    </div>
  );
}
