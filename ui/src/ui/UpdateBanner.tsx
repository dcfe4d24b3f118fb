// The update banner at the top of the main area. Versions and notes come from outside: shown as text.
import { shown_name } from "../core/server_list";
import { bannerVisible } from "../state/updates";
import { useApp, useHolder } from "./app_context";
import { IconDownload, IconX } from "./icons";

export function UpdateBanner() {
  const app = useApp();
  const updater = useHolder(app.updater, app.prefs);
  const t = app.prefs.t;
  const state = updater.state;
  if (!bannerVisible(state) || !state.shown) return null;
  const downloading = state.status === "downloading";
  return (
    <div class="update-banner" role="status" data-testid="update-banner">
      <span class="update-icon">
        <IconDownload />
      </span>
      <div class="update-body">
        <div class="update-title">
          {t("updateAvailable")} · {shown_name(state.shown.version)}
        </div>
        {downloading ? (
          <div
            class="update-progress"
            role="progressbar"
            aria-valuenow={state.progress}
            aria-valuemin={0}
            aria-valuemax={100}
          >
            <div class="update-progress-fill" style={{ width: `${state.progress}%` }} />
          </div>
        ) : (
          state.shown.notes && <div class="update-notes">{shown_name(state.shown.notes)}</div>
        )}
      </div>
      <div class="update-actions">
        {downloading ? (
          <span class="update-percent">{state.progress}%</span>
        ) : state.status === "installing" ? (
          <span class="update-percent">{t("updateInstalling")}</span>
        ) : (
          <>
            <button class="btn btn-primary btn-small" onClick={() => void updater.install()}>
              {t("updateNow")}
            </button>
            <button class="icon-btn" aria-label="Close" onClick={() => updater.dismiss()}>
              <IconX />
            </button>
          </>
        )}
      </div>
    </div>
  );
}
