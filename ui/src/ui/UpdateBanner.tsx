// The update banner at the top of the main area. Versions and notes come from outside: shown as text.
import type { TextKey } from "../core/texts";
import { bannerVisible, type UpdateState } from "../state/updates";
import { IconDownload, IconX } from "./icons";

export function UpdateBanner(props: { t: (k: TextKey) => string; state: UpdateState; onInstall: () => void; onDismiss: () => void }) {
  const { t, state } = props;
  if (!bannerVisible(state) || !state.shown) return null;
  const downloading = state.status === "downloading";
  return (
    <div class="update-banner" role="status" data-testid="update-banner">
      <span class="update-icon">
        <IconDownload />
      </span>
      <div class="update-body">
        <div class="update-title">
          {t("updateAvailable")} · {state.shown.version}
        </div>
        {downloading ? (
          <div class="update-progress" role="progressbar" aria-valuenow={state.progress} aria-valuemin={0} aria-valuemax={100}>
            <div class="update-progress-fill" style={{ width: `${state.progress}%` }} />
          </div>
        ) : (
          state.shown.notes && <div class="update-notes">{state.shown.notes}</div>
        )}
      </div>
      <div class="update-actions">
        {downloading ? (
          <span class="update-percent">{state.progress}%</span>
        ) : state.status === "installing" ? (
          <span class="update-percent">{t("updateInstalling")}</span>
        ) : (
          <>
            <button class="btn btn-primary btn-small" onClick={props.onInstall}>
              {t("updateNow")}
            </button>
            <button class="icon-btn" aria-label="Close" onClick={props.onDismiss}>
              <IconX />
            </button>
          </>
        )}
      </div>
    </div>
  );
}
