// The server list panel: head with count, sort and refresh, the search field, the Auto row and one row per
// server (flag, label, protocol chips, latency). Names and addresses are drawn as text.
import { Component } from "preact";
import { useCallback, useMemo } from "preact/hooks";
import { useApp, useHolder } from "./app_context";
import { parse_flag_prefix } from "../core/flags";
import {
  filter_nodes,
  latency_quality,
  latency_text,
  protocol_chips,
  QUALITY_COLOURS,
  shown_name,
  sort_nodes,
  type SortOrder,
} from "../core/server_list";
import type { Node } from "../core/node";
import type { TextKey } from "../core/texts";
import { Flag } from "./Flag";
import { IconCheck } from "./icons";
import { VirtualList } from "./VirtualList";
import "./server-list.css";

export const ROW_HEIGHT = 52;
// One collator for every name sort, in the web view's locale.
const COLLATOR = new Intl.Collator();

export interface ServerPanelProps {
  t: (k: TextKey) => string;
  nodes: readonly Node[];
  /** The marked row's id; null marks Auto, undefined nothing. */
  selectedId: string | null | undefined;
  autoAllowed: boolean;
  best: Node | null;
  busy: boolean;
  sort: SortOrder;
  onSort(order: SortOrder): void;
  search: string;
  onSearch(text: string): void;
  showSearch: boolean;
  onSelect(node: Node | null): void;
  onRefresh(): void;
  /** In the narrow layout: the scrolling area the list follows. */
  scroller?: HTMLElement | null;
}

export function Latency({ ms }: { ms: number | undefined }) {
  const q = latency_quality(ms);
  return (
    <span class={`lat lat-${q}`}>
      <span class="lat-dot" style={{ background: QUALITY_COLOURS[q] }} />
      <span class="lat-text">{latency_text(ms)}</span>
    </span>
  );
}

interface RowProps {
  node: Node;
  selected: boolean;
  onSelect(n: Node): void;
}

// A row draws again only when one of its props changed: the list draws on every scroll and latency batch.
// (Not compat's memo: that layer adds work to every element of every draw of the page.)
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps): boolean {
    const p = this.props;
    return next.node !== p.node || next.selected !== p.selected || next.onSelect !== p.onSelect;
  }

  render({ node, selected, onSelect }: RowProps) {
    const { code, label } = parse_flag_prefix(shown_name(node.name));
    return (
      <button class={selected ? "srow on" : "srow"} data-id={node.id} onClick={() => onSelect(node)}>
        <span class="srow-flag">
          <Flag code={code} />
        </span>
        <span class="srow-name">{label}</span>
        <span class="chips">
          {protocol_chips(node).map((c) => (
            <span key={c.text} class={c.hot ? "pchip hot" : "pchip"}>
              {c.text}
            </span>
          ))}
        </span>
        <Latency ms={node.pingMs} />
        <span class="srow-check">{selected && <IconCheck size={16} />}</span>
      </button>
    );
  }
}

function Bolt() {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="currentColor" aria-hidden="true">
      <path d="M13 2 4 14h7l-1 8 9-12h-7l1-8Z" />
    </svg>
  );
}

function RefreshIcon() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      aria-hidden="true"
    >
      <path d="M20 12a8 8 0 1 1-2.3-5.7M20 4v4.5h-4.5" />
    </svg>
  );
}

export function ServerPanel(p: ServerPanelProps) {
  const { t } = p;
  const filtered = useMemo(() => filter_nodes(p.nodes, p.search), [p.nodes, p.search]);
  const rows = useMemo(() => sort_nodes(filtered, p.sort, COLLATOR), [filtered, p.sort]);
  const bestMs = p.best?.pingMs;
  return (
    <section class="servers" data-testid="server-panel">
      <div class="servers-head">
        <span class="servers-title">{t("servers").toUpperCase()}</span>
        <span class="servers-count" data-testid="server-count">
          {rows.length}
        </span>
        <span class="grow" />
        <button
          class={p.sort === "ping" ? "sort-btn on" : "sort-btn"}
          data-testid="sort-ping"
          onClick={() => p.onSort(p.sort === "ping" ? "none" : "ping")}
        >
          {t("sortPing")}
        </button>
        <button
          class={p.busy ? "refresh-btn spin" : "refresh-btn"}
          aria-label={t("refresh")}
          title={t("refresh")}
          onClick={p.onRefresh}
        >
          <RefreshIcon />
        </button>
      </div>
      {p.showSearch && (
        <input
          class="servers-search"
          type="search"
          placeholder={t("searchLoc")}
          spellcheck={false}
          value={p.search}
          onInput={(e) => p.onSearch((e.target as HTMLInputElement).value)}
        />
      )}
      {p.autoAllowed && (
        <button
          class={p.selectedId === null ? "srow auto on" : "srow auto"}
          data-testid="auto-row"
          onClick={() => p.onSelect(null)}
        >
          <span class="srow-flag auto-bolt">
            <Bolt />
          </span>
          <span class="srow-name auto-name">
            <span class="auto-label">{t("autoBest").split(" · ")[0]}</span>
            <span class="auto-badge">{t("fastest")}</span>
          </span>
          <span class="chips">
            <span class="pchip">AUTO</span>
          </span>
          {typeof bestMs === "number" && bestMs > 0 ? <Latency ms={bestMs} /> : <span class="lat" />}
          <span class="srow-check">{p.selectedId === null && <IconCheck size={16} />}</span>
        </button>
      )}
      <VirtualList
        class="servers-list"
        items={rows}
        rowHeight={ROW_HEIGHT}
        scroller={p.scroller}
        render={(n) => <Row node={n} selected={n.id === p.selectedId} onSelect={p.onSelect} />}
      />
    </section>
  );
}

/** The active subscription's servers as the screens show them; nothing while it has none. */
export function ActiveServers(props: { showSearch: boolean; scroller?: HTMLElement | null; onPicked?: () => void }) {
  const app = useApp();
  const { choice, subs, settings } = app;
  // The connection too: while it runs, the mark is on the server in use only.
  useHolder(subs, choice, app.conn, app.pinging, settings, app.search, app.prefs);
  const active = app.active();
  const nodes = active?.nodes ?? [];
  // Worked out once per change of the node list (a latency batch is one), not on every draw.
  const best = useMemo(() => choice.best_node(), [active?.nodes, choice.last_node_key, active?.id]);
  // One function for the whole life of the list, so that its rows draw again only when they change.
  const onPicked = props.onPicked;
  const onSelect = useCallback(
    (node: Node | null) => {
      app.select_node(node);
      onPicked?.();
    },
    [app, onPicked],
  );
  if (nodes.length === 0) return null;
  return (
    <ServerPanel
      t={app.prefs.t}
      nodes={nodes}
      selectedId={app.conn.marked_id()}
      autoAllowed={choice.auto_allowed()}
      best={best}
      busy={subs.busy}
      sort={settings.values.server_sort}
      onSort={(order) => settings.set("server_sort", order)}
      search={app.search.value}
      onSearch={(text) => app.search.set(text)}
      showSearch={props.showSearch}
      scroller={props.scroller}
      onSelect={onSelect}
      onRefresh={() => void app.latency.ping_all()}
    />
  );
}
