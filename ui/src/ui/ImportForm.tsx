// The import form of the welcome screen and the import dialog: one field (pasted links keep their line
// breaks, one link a line), the paste button and the start button. Enter imports; the start button waits
// while the field is empty or the page is busy.
import { useEffect, useRef } from "preact/hooks";
import type { TextKey } from "../core/texts";
import { useApp, useHolder } from "./app_context";
import { IconClipboard, IconPlus } from "./icons";
import { Dialog } from "./shared";

export function ImportForm(props: {
  t: (k: TextKey) => string;
  text: string;
  busy: boolean;
  onText: (text: string) => void;
  onImport: (text: string) => void;
  onPaste: () => void;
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
        class="btn btn-ghost btn-block import-paste"
        data-testid="import-paste"
        onClick={props.onPaste}
      >
        <IconClipboard /> {t("pasteFromClipboard")}
      </button>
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

/** The form on the app state's import field. */
export function Importer() {
  const app = useApp();
  const box = useHolder(app.importBox, app.subs, app.prefs);
  return (
    <ImportForm
      t={app.prefs.t}
      text={box.text}
      busy={app.subs.busy}
      onText={(text) => box.setText(text)}
      onImport={(text) => void app.import(text)}
      onPaste={() => void app.paste_import()}
    />
  );
}

export function ImportDialog() {
  const app = useApp();
  const box = useHolder(app.importBox, app.prefs);
  const t = app.prefs.t;
  return (
    <Dialog
      open={box.open}
      onClose={() => box.close()}
      icon={<IconPlus />}
      title={t("importTitle")}
      subtitle={t("importSub")}
    >
      <Importer />
    </Dialog>
  );
}
