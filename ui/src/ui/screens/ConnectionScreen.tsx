// The connection screen. Wide: the connecting part on the left, the server list filling the right column.
// Narrow: the connecting part stays at the top and the area below scrolls, holding the subscription card
// and the server list (which then follows that area's scroll).
import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import type { Node } from "../../core/subscription";
import type { Lang, TextKey } from "../../core/texts";
import type { ConnectionController } from "../../state/connection";
import { KillSwitchBanner, RoundButton, StatusLine, useConnection } from "../ConnectPanel";
import { ServerPanel, type ServerPanelProps } from "../ServerPanel";
import { SubLine, Speeds } from "../SessionInfo";

export interface ConnectionScreenProps {
  t: (k: TextKey) => string;
  c: ConnectionController;
  lang: Lang;
  narrow: boolean;
  /** The server in use while connected. */
  server: Node | null;
  /** The server list, or none while the active subscription has no servers. */
  panel: Omit<ServerPanelProps, "t" | "showSearch" | "scroller"> | null;
  /** The subscription card's place. */
  card?: ComponentChildren;
  /** The provider's stories, above the round button. */
  stories?: ComponentChildren;
}

export function ConnectionScreen({ t, c, lang, narrow, server, panel, card, stories }: ConnectionScreenProps) {
  useConnection(c);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const connecting = (
    <div class="connect-panel">
      {stories}
      <KillSwitchBanner c={c} lang={lang} />
      <RoundButton c={c} lang={lang} />
      <StatusLine c={c} lang={lang} />
      <SubLine c={c} lang={lang} server={server} />
      <Speeds c={c} />
    </div>
  );
  if (narrow) {
    return (
      <section class="screen conn conn-narrow" data-testid="screen-dashboard">
        <div class="conn-top">{connecting}</div>
        <div class="conn-scroll" ref={setScroller} data-testid="conn-scroll">
          {card}
          {panel && scroller && <ServerPanel t={t} {...panel} showSearch={false} scroller={scroller} />}
        </div>
      </section>
    );
  }
  return (
    <section class="screen conn conn-wide" data-testid="screen-dashboard">
      <div class="conn-left">
        {connecting}
        {card}
      </div>
      <div class="conn-right">{panel && <ServerPanel t={t} {...panel} showSearch={true} />}</div>
    </section>
  );
}
