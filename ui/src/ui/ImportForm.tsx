// The import form of the welcome screen and the import dialog: one field (pasted links keep their line
// breaks, one link a line) and the start button. Enter imports; the button waits while the field is empty
// or the page is busy.
import { useEffect, useRef } from "preact/hooks";
import type { TextKey } from "../core/texts";

export function ImportForm(props: {
  t: (k: TextKey) => string;
  text: string;
  busy: boolean;
  onText: (text: string) => void;
  onImport: (text: string) => void;
}) {
  const { t } = props;
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => field.current?.focus(), []);
  return (
    <div class="import-form" data-testid="import-form">
      <textarea
        ref={field}
        class="import-field mono"
        data-testid="import-field"
        rows={1}
        value={props.text}
        placeholder={t("subUrlPlaceholder")}
        spellcheck={false}
        autocomplete="off"
        onInput={(e) => props.onText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            props.onImport(e.currentTarget.value);
          }
        }}
      />
      <button
        type="button"
        class="btn btn-primary btn-block import-go"
        data-testid="import-go"
        disabled={props.text === "" || props.busy}
        aria-busy={props.busy}
        onClick={() => props.onImport(props.text)}
      >
        {props.busy ? <span class="spinner" role="progressbar" aria-label="…" /> : <>{t("getStarted")} →</>}
      </button>
    </div>
  );
}
