// The subscription card, the subscriptions screen, the rename, delete and announcement dialogs, and the
// provider's stories. Every provider text is drawn as text; provider pictures load only from web addresses.
import { useEffect, useRef, useState } from "preact/hooks";
import {
  announcement_to_show,
  chip_view,
  end_stall_watch,
  is_video,
  link_buttons,
  notice_text,
  PICTURE_MS,
  rename_prefill,
  renamed_title,
  shown_title,
  story_back,
  story_forward,
  traffic_view,
  type StoryPos,
} from "../core/sub_view";
import { shown_name, SHOWN_TEXT_MAX } from "../core/server_list";
import type { Story, Subscription, TrafficInfo } from "../core/subscription";
import type { Lang, TextKey } from "../core/texts";
import { isOutsideLink, isWebAddress } from "../core/urls";
import { openOutsideLink } from "../native/opener";
import {
  IconAlert,
  IconCopy,
  IconDevices,
  IconGauge,
  IconLayers,
  IconMegaphone,
  IconPencil,
  IconRefresh,
  IconTrash,
  IconVolume,
  IconX,
} from "./icons";
import { useApp, useHolder } from "./app_context";
import { ActiveServers } from "./ServerPanel";
import { Dialog } from "./shared";
import "./sub-screens.css";

type T = (k: TextKey) => string;

/** A provider's picture: only from a web address, and not drawn once it fails to load. */
function ProviderImg(props: { src: unknown; class: string; onFail?: () => void }) {
  const [failed, setFailed] = useState<string | null>(null);
  const src = props.src;
  if (!isWebAddress(src) || failed === src) return null;
  return (
    <img
      class={props.class}
      src={src}
      alt=""
      referrerpolicy="no-referrer"
      onError={() => {
        setFailed(src);
        props.onFail?.();
      }}
    />
  );
}

function Spin({ on }: { on: boolean }) {
  return (
    <span class={on ? "turning" : undefined} data-turning={on ? "" : undefined}>
      <IconRefresh size={16} />
    </span>
  );
}

export function TrafficLine({ traffic, lang }: { traffic: TrafficInfo; lang: Lang }) {
  const v = traffic_view(traffic, lang);
  return (
    <>
      <div class="traffic-line" data-testid="traffic-line">
        <span class="traffic-amount">
          <b class="traffic-used">{v.used}</b> <span class="traffic-limit">{v.limit}</span>
        </span>
        {v.until && <span class="traffic-until">{v.until}</span>}
      </div>
      {v.bar && (
        <div class="traffic-bar">
          <div
            class={v.bar.danger ? "traffic-fill danger" : "traffic-fill"}
            data-testid="traffic-fill"
            style={{ width: `${v.bar.width}%` }}
          />
        </div>
      )}
    </>
  );
}

export function StoryStrip(props: {
  stories: readonly Story[];
  seen: readonly string[];
  onOpen: (index: number) => void;
}) {
  return (
    <div class="story-strip" data-testid="story-strip">
      {props.stories.map((s, i) => {
        const seen = props.seen.includes(s.preview);
        return (
          <button
            class={seen ? "story-chip seen" : "story-chip"}
            data-testid="story-chip"
            onClick={() => props.onOpen(i)}
          >
            <span class="story-ring">
              <span class="story-preview">
                <ProviderImg src={s.preview} class="story-img" />
              </span>
            </span>
            {s.title && <span class="story-title">{shown_name(s.title)}</span>}
          </button>
        );
      })}
    </div>
  );
}

export function SubCard(props: { sub: Subscription; onList: () => void }) {
  const app = useApp();
  useHolder(app.subs, app.pinging, app.prefs);
  const { sub } = props;
  const t = app.prefs.t;
  const lang = app.prefs.lang;
  const busy = app.subs.busy;
  const pinging = app.pinging.value;
  const notice = notice_text(sub.announce);
  const links = link_buttons(sub, lang, t);
  return (
    <section class="panel sub-card" data-testid="sub-card">
      <div class="sub-card-head">
        <span class="sub-card-name">
          <span class="sub-card-title">{shown_title(sub)}</span>
          <span class="badge">{t("active")}</span>
        </span>
        <button
          class="icon-btn"
          aria-label={t("refresh")}
          title={t("refresh")}
          data-testid="card-refresh"
          disabled={busy}
          onClick={() => void app.actions.refresh_subscription(sub.id)}
        >
          <Spin on={busy} />
        </button>
        <button
          class="icon-btn"
          aria-label={t("sortPing")}
          title={t("sortPing")}
          data-testid="card-measure"
          disabled={pinging}
          onClick={() => void app.latency.ping_all()}
        >
          <IconGauge />
        </button>
        <button
          class="icon-btn"
          aria-label={t("subscriptions")}
          title={t("subscriptions")}
          data-testid="card-list"
          onClick={props.onList}
        >
          <IconLayers />
        </button>
      </div>
      {sub.traffic && <TrafficLine traffic={sub.traffic} lang={lang} />}
      {notice !== "" && (
        <div class="sub-notice" data-testid="sub-notice">
          <IconMegaphone />
          <span>{notice}</span>
        </div>
      )}
      {links.length > 0 && (
        <div class="sub-links" style={{ gridTemplateColumns: `repeat(${links.length}, minmax(0, 1fr))` }}>
          {links.map((l) => (
            <button class="btn btn-small btn-ghost" data-link={l.key} onClick={() => void openOutsideLink(l.url)}>
              {l.label}
            </button>
          ))}
        </div>
      )}
    </section>
  );
}

export function SubscriptionsScreen(props: { onRename: () => void; onDelete: () => void; onPicked: () => void }) {
  const app = useApp();
  useHolder(app.subs, app.prefs);
  const t = app.prefs.t;
  const lang = app.prefs.lang;
  const active = app.active();
  const busy = app.subs.busy;
  return (
    <section class="screen subs-screen" data-testid="screen-profiles">
      <h1 class="screen-title">{t("subscriptions")}</h1>
      <div class="sub-chips" data-testid="sub-chips">
        {app.subs.list().map((s) => {
          const v = chip_view(s);
          const on = s.id === active?.id;
          return (
            <button
              class={on ? "sub-chip on" : "sub-chip"}
              aria-pressed={on}
              data-testid="sub-chip"
              onClick={() => !on && void app.switch_by_chip(s.id)}
            >
              <span class={v.warn ? "sub-chip-dot warn" : "sub-chip-dot"} />
              <span class="sub-chip-title">{v.title}</span>
              {v.days !== null && (
                <span class="sub-chip-days">
                  {v.days} {t("days")}
                </span>
              )}
            </button>
          );
        })}
        <button class="sub-chip add" data-testid="sub-chip-add" onClick={() => app.importBox.show()}>
          {"+ " + t("addSub")}
        </button>
      </div>
      {active && (
        <div class="panel subs-summary" data-testid="subs-summary">
          <div class="subs-summary-main">
            {active.traffic ? (
              <TrafficLine traffic={active.traffic} lang={lang} />
            ) : (
              <div class="sub-card-title">{shown_title(active)}</div>
            )}
            {typeof active.deviceLimit === "number" && (
              <span class="chip devices-chip">
                <IconDevices /> {active.deviceLimit}
              </span>
            )}
          </div>
          <div class="subs-actions">
            <button
              class="icon-btn"
              aria-label={t("refresh")}
              title={t("refresh")}
              data-testid="subs-refresh"
              disabled={busy}
              onClick={() => void app.actions.refresh_subscription(active.id)}
            >
              <Spin on={busy} />
            </button>
            <button
              class="icon-btn"
              aria-label={t("rename")}
              title={t("rename")}
              data-testid="subs-rename"
              onClick={props.onRename}
            >
              <IconPencil />
            </button>
            <button
              class="icon-btn"
              aria-label={t("copy")}
              title={t("copy")}
              data-testid="subs-copy"
              onClick={() => void app.copy_address(active.url)}
            >
              <IconCopy />
            </button>
            <button
              class="icon-btn danger"
              aria-label={t("delete")}
              title={t("delete")}
              data-testid="subs-delete"
              onClick={props.onDelete}
            >
              <IconTrash />
            </button>
          </div>
        </div>
      )}
      {(active?.nodes.length ?? 0) > 0 && (
        <div class="subs-servers">
          <ActiveServers showSearch={true} onPicked={props.onPicked} />
        </div>
      )}
    </section>
  );
}

export function RenameDialog(props: {
  t: T;
  open: boolean;
  text: string;
  onText: (text: string) => void;
  onSave: () => void;
  onClose: () => void;
}) {
  const { t } = props;
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (props.open) field.current?.focus();
  }, [props.open]);
  return (
    <Dialog open={props.open} onClose={props.onClose} icon={<IconPencil />} title={t("rename")}>
      <input
        ref={field}
        class="input dialog-field"
        data-testid="rename-field"
        value={props.text}
        placeholder={t("profileName")}
        onInput={(e) => props.onText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.isComposing) {
            e.preventDefault();
            props.onSave();
          }
        }}
      />
      <div class="dialog-buttons">
        <button class="btn btn-ghost" onClick={props.onClose}>
          {t("cancel")}
        </button>
        <button class="btn btn-primary" data-testid="rename-save" onClick={props.onSave}>
          {t("save")}
        </button>
      </div>
    </Dialog>
  );
}

export function DeleteDialog(props: { t: T; open: boolean; onConfirm: () => void; onClose: () => void }) {
  const { t } = props;
  return (
    <Dialog
      open={props.open}
      danger
      onClose={props.onClose}
      icon={<IconTrash />}
      title={t("confirmDelete")}
      subtitle={t("deleteWarning")}
    >
      <div class="dialog-buttons">
        <button class="btn btn-ghost" onClick={props.onClose}>
          {t("cancel")}
        </button>
        <button class="btn btn-danger" data-testid="delete-confirm" onClick={props.onConfirm}>
          {t("yesDelete")}
        </button>
      </div>
    </Dialog>
  );
}

export function AnnouncementDialog(props: { t: T; text: string | null; image: unknown; onDismiss: () => void }) {
  const { t } = props;
  if (props.text === null) return null;
  return (
    <div class="dialog-backdrop announce-backdrop" onClick={(e) => e.target === e.currentTarget && props.onDismiss()}>
      <div
        class="dialog announce"
        role="dialog"
        aria-modal="true"
        aria-label={t("announcementTitle")}
        data-testid="announcement"
      >
        <ProviderImg src={props.image} class="announce-img" />
        <div class="announce-body">
          <div class="dialog-icon">
            <IconAlert />
          </div>
          <h2 class="dialog-title">{t("announcementTitle")}</h2>
          <div class="announce-text" data-testid="announcement-text">
            {shown_name(props.text, SHOWN_TEXT_MAX)}
          </div>
          <button class="btn btn-primary btn-block" data-testid="announcement-ok" onClick={props.onDismiss}>
            {t("gotIt")}
          </button>
        </div>
      </div>
    </div>
  );
}

const TICK_MS = 50;
const SOUND_ON = "Включить звук";
const SOUND_OFF = "Выключить звук";
const MORE = "Подробнее";

/** The full-screen viewer; `onSeen` gets each story's preview as the viewer reaches it. */
export function StoryViewer(props: {
  stories: readonly Story[];
  start: number;
  onSeen: (preview: string) => void;
  onClose: () => void;
}) {
  const { stories } = props;
  const [pos, setPos] = useState<StoryPos>({ story: props.start, frame: 0 });
  const [progress, setProgress] = useState(0);
  const [sound, setSound] = useState(false);
  const [playing, setPlaying] = useState(false);
  const posRef = useRef(pos);
  posRef.current = pos;
  const videoRef = useRef<HTMLVideoElement>(null);
  const story = stories[pos.story];
  const frame = story?.frames[pos.frame] ?? "";
  const video = is_video(frame);

  const forward = () => {
    const next = story_forward(stories, posRef.current);
    if (next) setPos(next);
    else props.onClose();
  };
  const back = () => setPos(story_back(posRef.current));

  useEffect(() => {
    if (story) props.onSeen(story.preview);
  }, [pos.story]);

  // Each frame starts empty; a picture fills its bar over six seconds, then the next frame follows.
  useEffect(() => {
    setProgress(0);
    setPlaying(false);
    if (!story) return;
    if (video) {
      // A video that cannot load from here is skipped.
      if (!isWebAddress(frame)) {
        forward();
        return;
      }
      // Its end moves on; so does standing still at its end when the player never says it ended.
      const stalled = end_stall_watch();
      const id = setInterval(() => {
        const v = videoRef.current;
        if (v && stalled(v.currentTime, v.duration, Date.now())) {
          clearInterval(id);
          forward();
        }
      }, TICK_MS);
      return () => clearInterval(id);
    }
    const began = Date.now();
    const id = setInterval(() => {
      const p = (Date.now() - began) / PICTURE_MS;
      if (p >= 1) {
        clearInterval(id);
        forward();
      } else setProgress(p);
    }, TICK_MS);
    return () => clearInterval(id);
  }, [pos.story, pos.frame]);

  if (!story) return null;
  const onFrameClick = (e: MouseEvent) => {
    const el = e.currentTarget as HTMLElement;
    const rect = el.getBoundingClientRect();
    if (e.clientX - rect.left < rect.width / 3) back();
    else forward();
  };
  return (
    <div
      class="story-viewer"
      data-testid="story-viewer"
      data-story={pos.story}
      data-frame={pos.frame}
      role="dialog"
      aria-modal="true"
      aria-label={shown_name(story.title)}
    >
      <div class="story-top">
        <div class="story-bars">
          {story.frames.map((_, i) => (
            <span class="story-bar">
              <span
                class="story-bar-fill"
                data-testid="story-bar"
                style={{ width: `${i < pos.frame ? 100 : i > pos.frame ? 0 : Math.round(progress * 1000) / 10}%` }}
              />
            </span>
          ))}
        </div>
        <div class="story-head">
          <span class="story-head-title">{shown_name(story.title)}</span>
          {video && (
            <button
              class="story-btn"
              data-testid="story-sound"
              aria-label={sound ? SOUND_OFF : SOUND_ON}
              title={sound ? SOUND_OFF : SOUND_ON}
              onClick={() => setSound((s) => !s)}
            >
              <IconVolume on={sound} />
            </button>
          )}
          <button class="story-btn" aria-label="Close" data-testid="story-close" onClick={props.onClose}>
            <IconX />
          </button>
        </div>
      </div>
      <div class="story-stage" data-testid="story-stage" onClick={onFrameClick}>
        {video ? (
          isWebAddress(frame) && (
            <video
              key={`${pos.story}:${pos.frame}`}
              class="story-media"
              data-testid="story-video"
              ref={videoRef}
              src={frame}
              autoplay
              playsInline
              muted={!(sound && playing)}
              onPlaying={() => setPlaying(true)}
              onTimeUpdate={(e) => {
                const v = e.currentTarget;
                if (v.duration > 0) setProgress(v.currentTime / v.duration);
              }}
              onEnded={forward}
              onError={forward}
            />
          )
        ) : (
          <ProviderImg key={`${pos.story}:${pos.frame}`} src={frame} class="story-media" />
        )}
      </div>
      {isOutsideLink(story.link) && (
        <div class="story-bottom">
          <button
            class="btn btn-block story-more"
            data-testid="story-more"
            onClick={() => void openOutsideLink(story.link)}
          >
            {MORE}
          </button>
        </div>
      )}
    </div>
  );
}

/** The rename dialog for one subscription, its field filled with the title shown now. */
export function RenameBox(props: { id: string; onClose: () => void }) {
  const app = useApp();
  const [prefill] = useState(() => rename_prefill(app.subs.list().find((x) => x.id === props.id)));
  const [text, setText] = useState(prefill.shown);
  return (
    <RenameDialog
      t={app.prefs.t}
      open={true}
      text={text}
      onText={setText}
      onClose={props.onClose}
      onSave={() => {
        app.rename(props.id, renamed_title(text, prefill));
        props.onClose();
      }}
    />
  );
}

export function DeleteBox(props: { id: string; onClose: () => void }) {
  const app = useApp();
  return (
    <DeleteDialog
      t={app.prefs.t}
      open={true}
      onClose={props.onClose}
      onConfirm={() => {
        app.remove(props.id);
        props.onClose();
      }}
    />
  );
}

/** The active subscription's announcement, until it is dismissed. */
export function Announcement() {
  const app = useApp();
  useHolder(app.subs, app.dismissedAnnouncement, app.prefs);
  const active = app.active();
  return (
    <AnnouncementDialog
      t={app.prefs.t}
      text={announcement_to_show(active, app.dismissedAnnouncement.value)}
      image={active?.announcementImage}
      onDismiss={() => app.dismissedAnnouncement.set(active?.announcement ?? null)}
    />
  );
}

/** The active subscription's stories from `start`; each one reached is stored as seen. */
export function Stories(props: { start: number; onClose: () => void }) {
  const app = useApp();
  useHolder(app.subs);
  const stories = app.active()?.stories ?? [];
  if (stories.length === 0) return null;
  return (
    <StoryViewer stories={stories} start={props.start} onSeen={(p) => app.stories.mark(p)} onClose={props.onClose} />
  );
}
