// The welcome screen, drawn without any frame while there is no subscription.
import { type TextKey, textLang } from "../core/texts";
import brandIcon from "../assets/brand-icon.png";
import { IconMoon, IconSun } from "./icons";
import { ImportForm } from "./screens/Placeholders";

export function Welcome(props: {
  t: (k: TextKey) => string;
  language: string;
  theme: string;
  onTheme: () => void;
  onLanguage: () => void;
}) {
  const { t } = props;
  return (
    <div class="welcome" data-testid="welcome">
      <div class="welcome-corner">
        <button class="icon-btn" aria-label={t("theme")} data-testid="welcome-theme" onClick={props.onTheme}>
          {props.theme === "light" ? <IconMoon /> : <IconSun />}
        </button>
        <button class="lang-btn" aria-label={t("language")} data-testid="welcome-language" onClick={props.onLanguage}>
          {textLang(props.language).toUpperCase()}
        </button>
      </div>
      <div class="welcome-center">
        <div class="welcome-logo">
          <img src={brandIcon} alt="QUORVATIDE" />
        </div>
        <h1 class="welcome-title">{t("welcomeTitle")}</h1>
        <p class="welcome-sub">{t("welcomeSub")}</p>
        <ImportForm t={t} />
      </div>
    </div>
  );
}
