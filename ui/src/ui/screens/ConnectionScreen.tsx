// The connection screen: its connecting part so far (the server list completes it).
import type { Lang, TextKey } from "../../core/texts";
import type { ConnectionController } from "../../state/connection";
import { ConnectPanel } from "../ConnectPanel";

export function ConnectionScreen({ t, c, lang }: { t: (k: TextKey) => string; c: ConnectionController; lang: Lang }) {
  return (
    <section class="screen" data-testid="screen-dashboard">
      <h1 class="screen-title">{t("dashboard")}</h1>
      <ConnectPanel c={c} lang={lang} />
    </section>
  );
}
