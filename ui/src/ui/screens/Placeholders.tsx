// Screens that other parts of the page fill in; each stands alone so that it can be replaced whole.
import type { TextKey } from "../../core/texts";

type T = (k: TextKey) => string;

export function ImportForm(_: { t: T; onDone?: () => void }) {
  return <div class="import-form" data-testid="import-form" />;
}

export function DashboardScreen({ t }: { t: T }) {
  return (
    <section class="screen" data-testid="screen-dashboard">
      <h1 class="screen-title">{t("dashboard")}</h1>
    </section>
  );
}

export function ProfilesScreen({ t }: { t: T }) {
  return (
    <section class="screen" data-testid="screen-profiles">
      <h1 class="screen-title">{t("profiles")}</h1>
    </section>
  );
}

export function CabinetScreen({ t }: { t: T }) {
  return (
    <section class="screen" data-testid="screen-cabinet">
      <h1 class="screen-title">{t("cabinet")}</h1>
    </section>
  );
}
