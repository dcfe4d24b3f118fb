// A server's flag: the embedded flag image of a leading flag emoji, or its letters when the image fails.
import { useState } from "preact/hooks";
import { flagUrl, leadingFlagCode } from "../core/flags";

export function Flag({ name }: { name: string }) {
  const code = leadingFlagCode(name);
  const [failed, setFailed] = useState(false);
  if (!code) return null;
  if (failed) return <span class="flag-badge">{code.toUpperCase()}</span>;
  return <img class="flag" src={flagUrl(code)} alt={code.toUpperCase()} onError={() => setFailed(true)} />;
}
