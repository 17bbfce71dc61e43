import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

export function Spinner({ small }: { small?: boolean }) {
  return <span class={small ? "spinner spinner-sm" : "spinner"} aria-hidden="true" />;
}

export function Modal(props: {
  title?: string;
  onClose?: () => void;
  children: ComponentChildren;
  wide?: boolean;
  closeOnBackdrop?: boolean;
}) {
  return (
    <div
      class="modal-backdrop"
      onClick={(e) => {
        if (props.closeOnBackdrop && e.target === e.currentTarget) props.onClose?.();
      }}
    >
      <div class={props.wide ? "modal modal-wide" : "modal"} role="dialog" aria-modal="true">
        {props.title && <h2 class="modal-title">{props.title}</h2>}
        {props.children}
      </div>
    </div>
  );
}

export function Switch(props: { checked: boolean; onChange: (v: boolean) => void; label?: string; disabled?: boolean }) {
  return (
    <label class="switch" title={props.label}>
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        aria-label={props.label}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span class="switch-track" />
    </label>
  );
}

export function Bar({ ratio }: { ratio: number }) {
  const pct = Math.max(0, Math.min(1, ratio)) * 100;
  return (
    <div class="bar">
      <div class="bar-fill" style={{ width: `${pct}%` }} />
    </div>
  );
}

/** A view's message line: a text that goes away after a while; a new one restarts the time. */
export function useFlash(): [string, (text: string, ms: number) => void, () => void] {
  const [text, setText] = useState("");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (timer.current) clearTimeout(timer.current); }, []);
  const clear = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setText("");
  };
  /** ms of 0 keeps the text until the next message or clear. */
  const show = (t: string, ms: number) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setText(t);
    if (ms > 0) timer.current = setTimeout(() => { timer.current = null; setText(""); }, ms);
  };
  return [text, show, clear];
}

export function Flash({ text }: { text: string }) {
  if (!text) return null;
  const kind = text.startsWith("✗") ? "flash-error" : text.startsWith("⚠") ? "flash-warn" : "flash-ok";
  return <div class={`flash ${kind}`}>{text}</div>;
}

/** Timers that die with the component. */
export function useTimers() {
  const ids = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => () => ids.current.forEach(clearTimeout), []);
  return (fn: () => void, ms: number) => {
    const id = setTimeout(() => { ids.current.delete(id); fn(); }, ms);
    ids.current.add(id);
  };
}
