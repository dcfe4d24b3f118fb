// A server's flag: the embedded image of its code, the code as a small chip when the image cannot be
// loaded, a globe when the name carries no flag.
import { useState } from "preact/hooks";
import { flagUrl } from "../core/flags";

function Globe() {
  return (
    <svg class="flag-globe" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" aria-hidden="true">
      <circle cx="12" cy="12" r="9" />
      <path d="M3 12h18M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3Z" />
    </svg>
  );
}

export function Flag({ code }: { code: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!code) return <Globe />;
  if (failed === code) return <span class="flag-chip">{code.toUpperCase()}</span>;
  return (
    <img class="flag" src={flagUrl(code)} alt={code.toUpperCase()} draggable={false} onError={() => setFailed(code)} />
  );
}
