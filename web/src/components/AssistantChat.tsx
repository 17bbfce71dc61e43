// The floating chat with the assistant; it stays mounted over every view.
import { useEffect, useMemo, useReducer, useRef, useState } from "preact/hooks";
import { i18n } from "../i18n";
import { useT } from "../i18n/useT";
import { providerLabelKey } from "../lib/ai";
import { errorText, pickFolder } from "../lib/bridge";
import {
  actionState, answerLabels, ChatSession, lastComponent, MAX_RESULTS_SHOWN, type ChatMessage, type FileAction,
} from "../lib/chat";
import { client } from "../lib/client";
import { formatResultSize } from "../lib/formats";
import type { SearchResult } from "../lib/types";
import { Icon } from "./icons";
import { Spinner } from "./ui";

const SUGGESTIONS = ["find_file", "system_status", "pause_sync"] as const;
const FILE_ACTIONS: [FileAction, string][] = [
  ["delete", "assistant.delete_selected"],
  ["copy", "assistant.copy_selected"],
  ["move", "assistant.move_selected"],
];

function resultIcon(r: SearchResult): string {
  return r.is_image ? "image" : r.is_document ? "document" : "file";
}

export function AssistantChat() {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [large, setLarge] = useState(false);
  const [text, setText] = useState("");
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const chat = useMemo(() => new ChatSession(client, (k) => i18n.t(k)), []);
  const endRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);

  useEffect(() => chat.subscribe(() => redraw(0)), []);
  useEffect(() => { if (open) void chat.open(); }, [open]);

  const { messages, awaiting, selected, header } = chat.state;
  useEffect(() => {
    if (!open) return;
    endRef.current?.scrollIntoView?.({ block: "end" });
    inputRef.current?.focus();
  }, [messages, open]);

  const send = (message: string) => {
    if (awaiting || !message.trim()) return;
    setText("");
    void chat.send(message);
  };

  const fileAction = async (kind: FileAction) => {
    try {
      await chat.fileAction(kind, () => pickFolder(t("assistant.pick_folder_title")));
    } catch (e) {
      alert(errorText(e));
    }
  };

  const answer = async (run: () => Promise<void>) => {
    try {
      await run();
    } catch (e) {
      alert(errorText(e));
    }
  };

  if (!open) {
    return (
      <button class="chat-fab" data-action="open-chat" title={t("assistant.open")} onClick={() => setOpen(true)}>
        <Icon name="chat" size={26} />
      </button>
    );
  }

  const headerLine = awaiting
    ? t("assistant.thinking")
    : header
      ? t("assistant.backend_info", { provider: t(providerLabelKey(header.provider)), model: header.model })
      : t("assistant.backend_loading");

  const results = (m: ChatMessage) => {
    if (m.searchResults.length === 0) return null;
    const shown = m.searchResults.slice(0, MAX_RESULTS_SHOWN);
    const ticked = shown.some((r) => selected.has(r.path));
    return (
      <div class="chat-results">
        <div class="muted small">{t("assistant.search_results", { count: m.searchResults.length })}</div>
        <ul>
          {shown.map((r) => (
            <li key={r.path} class="chat-result">
              <input type="checkbox" checked={selected.has(r.path)} aria-label={r.filename} onChange={() => chat.toggle(r.path)} />
              <Icon name={resultIcon(r)} size={16} />
              <span class="chat-result-name">
                <strong>{r.filename}</strong>
                <span class="muted small" title={r.path}>{r.path}</span>
              </span>
              <span class="muted small">{formatResultSize(r.size_bytes)}</span>
            </li>
          ))}
        </ul>
        {ticked && selected.size > 0 && (
          <div class="row chat-file-actions">
            {FILE_ACTIONS.map(([kind, key]) => (
              <button key={kind} class={kind === "delete" ? "btn btn-small btn-danger" : "btn btn-small"} data-file-action={kind}
                disabled={awaiting} onClick={() => void fileAction(kind)}>
                {t(key, { count: selected.size })}
              </button>
            ))}
          </div>
        )}
      </div>
    );
  };

  const pending = (m: ChatMessage) => {
    const state = actionState(m);
    if (state === "none") return null;
    if (state !== "pending") {
      return <div class={state === "confirmed" ? "ok-line small" : "muted small"} data-resolution={state}>
        {t(state === "confirmed" ? "assistant.action_confirmed" : "assistant.action_cancelled")}
      </div>;
    }
    const labels = answerLabels(m.fileCount);
    const count = m.fileCount || m.affectedFiles.length;
    return (
      <div class="chat-pending" data-pending={m.pendingActionId}>
        <div class="small">{t("assistant.affected_files", { count })}</div>
        <ul class="chat-affected">
          {m.affectedFiles.map((f) => <li key={f} title={f}>"{lastComponent(f)}"</li>)}
        </ul>
        <div class="row">
          <button class="btn btn-small btn-primary" data-action="confirm-action" disabled={m.answering}
            onClick={() => void answer(() => chat.confirm(m.id))}>
            {t(labels.confirm)}
          </button>
          <button class="btn btn-small" data-action="cancel-action" disabled={m.answering}
            onClick={() => void answer(() => chat.cancel(m.id))}>
            {t(labels.cancel)}
          </button>
        </div>
      </div>
    );
  };

  return (
    <div class={large ? "chat-panel chat-large" : "chat-panel"} role="dialog" aria-label={t("assistant.title")}>
      <header class="chat-head">
        <div class="chat-title">
          <strong>{t("assistant.title")}</strong>
          <span class="muted small" data-chat-header>{headerLine}</span>
        </div>
        <button class="icon-btn" data-action="new-chat" title={t("assistant.new_chat")} onClick={() => void chat.newChat()}><Icon name="plus" /></button>
        <button class="icon-btn" data-action="clear-chat" title={t("assistant.clear_history")} onClick={() => void chat.clear()}><Icon name="trash" /></button>
        <button class="icon-btn" title={t(large ? "assistant.shrink" : "assistant.enlarge")} onClick={() => setLarge(!large)}>
          <Icon name={large ? "minimize" : "maximize"} />
        </button>
        <button class="icon-btn" data-action="close-chat" title={t("common.close")} onClick={() => setOpen(false)}><Icon name="close" /></button>
      </header>

      <div class="chat-body">
        {messages.length === 0 ? (
          <div class="chat-empty">
            <p class="muted">{t("assistant.placeholder")}</p>
            {SUGGESTIONS.map((s) => (
              <button key={s} class="chip" data-suggestion={s} onClick={() => send(t(`assistant.suggestions.${s}`))}>
                {t(`assistant.suggestions.${s}`)}
              </button>
            ))}
          </div>
        ) : (
          messages.map((m) => (
            <div key={m.id} class={`chat-msg chat-${m.role}`} data-role={m.role}>
              <div class="chat-bubble">
                <div class="chat-text">{m.content}</div>
                {results(m)}
                {pending(m)}
                {m.role === "assistant" && m.tokens > 0 && (
                  <div class="muted tiny">{t("assistant.tokens_info", { tokens: m.tokens, time: m.durationMs })}</div>
                )}
              </div>
            </div>
          ))
        )}
        {awaiting && <div class="chat-msg chat-assistant"><div class="chat-bubble"><Spinner small /></div></div>}
        <div ref={endRef} />
      </div>

      <form class="chat-input" onSubmit={(e) => { e.preventDefault(); send(text); }}>
        <input ref={inputRef} name="chat_message" class="grow" autocomplete="off" value={text}
          placeholder={t("assistant.input_placeholder")} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
        <button class="btn btn-primary" type="submit" title={t("assistant.send")} disabled={awaiting || !text.trim()}>
          <Icon name="send" />
        </button>
      </form>
    </div>
  );
}
