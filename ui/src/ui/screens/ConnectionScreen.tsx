// The connection screen. Wide: the connecting part on the left, the server list filling the right column.
// Narrow: the connecting part stays at the top and the area below scrolls, holding the subscription card
// and the server list (which then follows that area's scroll).
import { useState } from "preact/hooks";
import { useApp, useHolder } from "../app_context";
import { KillSwitchBanner, RoundButton, StatusLine } from "../ConnectPanel";
import { ActiveServers } from "../ServerPanel";
import { SubLine, Speeds } from "../SessionInfo";
import { StoryStrip, SubCard } from "../SubScreens";

export interface ConnectionScreenProps {
  narrow: boolean;
  /** The card's list button: the subscriptions screen. */
  onList: () => void;
  /** A story of the strip was opened. */
  onStory: (index: number) => void;
}

export function ConnectionScreen({ narrow, onList, onStory }: ConnectionScreenProps) {
  const app = useApp();
  const { conn, choice, prefs } = app;
  useHolder(conn, choice, app.subs, app.stories, prefs);
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const lang = prefs.lang;
  const active = app.active();
  const server = conn.status === "connected" ? conn.server() : null;
  const stories = active?.stories ?? [];
  const card = active && <SubCard sub={active} onList={onList} />;
  const connecting = (
    <div class="connect-panel">
      {stories.length > 0 && <StoryStrip stories={stories} seen={app.stories.seen} onOpen={onStory} />}
      <KillSwitchBanner c={conn} lang={lang} />
      <RoundButton c={conn} lang={lang} />
      <StatusLine c={conn} lang={lang} />
      <SubLine c={conn} lang={lang} server={server} />
      <Speeds c={conn} />
    </div>
  );
  if (narrow) {
    return (
      <section class="screen conn conn-narrow" data-testid="screen-dashboard">
        <div class="conn-top">{connecting}</div>
        <div class="conn-scroll" ref={setScroller} data-testid="conn-scroll">
          {card}
          {scroller && <ActiveServers showSearch={false} scroller={scroller} />}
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
      <div class="conn-right">
        <ActiveServers showSearch={true} />
      </div>
    </section>
  );
}
