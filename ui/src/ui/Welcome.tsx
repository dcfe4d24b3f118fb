// The welcome screen, drawn without any frame while there is no subscription.
import brandIcon from "../assets/brand-icon.png";
import { useApp, useHolder } from "./app_context";
import { Importer } from "./ImportForm";
import { IconMoon, IconSun } from "./icons";
import "./sub-screens.css";

export function Welcome() {
  const app = useApp();
  const prefs = useHolder(app.prefs);
  const t = prefs.t;
  return (
    <div class="welcome" data-testid="welcome">
      <div class="welcome-corner">
        <button class="icon-btn" aria-label={t("theme")} data-testid="welcome-theme" onClick={() => prefs.flipTheme()}>
          {prefs.theme === "light" ? <IconMoon /> : <IconSun />}
        </button>
        <button
          class="lang-btn"
          aria-label={t("language")}
          data-testid="welcome-language"
          onClick={() => prefs.flipLanguage()}
        >
          {prefs.lang.toUpperCase()}
        </button>
      </div>
      <div class="welcome-center">
        <div class="welcome-logo">
          <img src={brandIcon} alt="QUORVATIDE" />
        </div>
        <h1 class="welcome-title">{t("welcomeTitle")}</h1>
        <p class="welcome-sub">{t("welcomeSub")}</p>
        <Importer />
        <ol class="welcome-steps" data-testid="welcome-steps">
          {(["step1", "step2", "step3"] as const).map((key, i) => (
            <li class="welcome-step">
              <span class="welcome-step-n">{i + 1}</span>
              <span class="welcome-step-text">{t(key)}</span>
            </li>
          ))}
        </ol>
      </div>
    </div>
  );
}
