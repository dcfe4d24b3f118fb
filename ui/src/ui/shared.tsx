// The small pieces every screen uses: the toast strip, the dialog, the switch and the choice control.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useState } from "preact/hooks";
import { shown_name } from "../core/server_list";
import type { Toast } from "../state/toast";
import { useApp } from "./app_context";
import { IconAlert, IconCheck, IconX } from "./icons";

export function ToastHost() {
  const { toaster } = useApp();
  const [toast, setToast] = useState<Toast | null>(toaster.current);
  useEffect(() => {
    const off = toaster.subscribe(setToast);
    return () => void off();
  }, [toaster]);
  if (!toast) return null;
  return (
    <div class={`toast toast-${toast.kind}`} role={toast.kind === "error" ? "alert" : "status"} key={toast.id}>
      <span class="toast-icon">{toast.kind === "error" ? <IconAlert /> : <IconCheck />}</span>
      <span class="toast-text">{shown_name(toast.text)}</span>
      <button class="toast-close" aria-label="Close" onClick={() => toaster.close()}>
        <IconX size={14} />
      </button>
    </div>
  );
}

export function Dialog(props: {
  open: boolean;
  onClose: () => void;
  icon: JSX.Element;
  title: string;
  subtitle?: string;
  danger?: boolean;
  children?: ComponentChildren;
}) {
  if (!props.open) return null;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div
        class={`dialog${props.danger ? " dialog-danger" : ""}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
      >
        <button class="dialog-close" aria-label="Close" onClick={props.onClose}>
          <IconX />
        </button>
        <div class="dialog-icon">{props.icon}</div>
        <h2 class="dialog-title">{props.title}</h2>
        {props.subtitle && <p class="dialog-subtitle">{props.subtitle}</p>}
        <div class="dialog-content">{props.children}</div>
      </div>
    </div>
  );
}

export function Switch(props: { on: boolean; onChange: (on: boolean) => void; label: string }) {
  return (
    <button
      type="button"
      class={`switch${props.on ? " on" : ""}`}
      role="switch"
      aria-checked={props.on}
      aria-label={props.label}
      onClick={() => props.onChange(!props.on)}
    >
      <span class="switch-knob" />
    </button>
  );
}

export function Choice<T extends string>(props: {
  options: ReadonlyArray<{ value: T; label: string }>;
  value: T;
  onChange: (v: T) => void;
  label?: string;
}) {
  return (
    <div class="choice" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => (
        <button
          type="button"
          role="radio"
          aria-checked={o.value === props.value}
          class={o.value === props.value ? "choice-btn selected" : "choice-btn"}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
