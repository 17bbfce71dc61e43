// The floating chat's model: the message list rebuilt from the history, sending, the file
// actions built from ticked search results, and the answers to proposed actions.
import { errorText } from "./bridge";
import type { Client } from "./client";
import { chatErrorText } from "./errors";
import { providerName } from "./ai";
import type { AIProviderName, AssistantResponse, ChatEntry, SearchResult } from "./types";

export const MAX_RESULTS_SHOWN = 20;

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  time: string;
  searchResults: SearchResult[];
  pendingActionId: string | null;
  requiresConfirmation: boolean;
  affectedFiles: string[];
  fileCount: number;
  tokens: number;
  durationMs: number;
  resolution?: "confirmed" | "cancelled";
  /** an answer to the proposed action is on its way */
  answering?: boolean;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const list = <T,>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export function fromEntry(e: ChatEntry): ChatMessage {
  return {
    id: `h${e.id}`,
    role: e.role === "user" ? "user" : "assistant",
    content: e.content ?? "",
    time: e.created_at ?? "",
    searchResults: list(e.search_results),
    pendingActionId: null,
    requiresConfirmation: false,
    affectedFiles: list(e.affected_files),
    fileCount: num(e.file_count),
    tokens: num(e.tokens),
    durationMs: num(e.duration_ms),
  };
}

export function fromResponse(id: string, r: AssistantResponse, time: string): ChatMessage {
  return {
    id,
    role: "assistant",
    content: r?.message ?? "",
    time,
    searchResults: list(r?.search_results),
    pendingActionId: r?.pending_action_id ?? null,
    requiresConfirmation: !!r?.requires_confirmation,
    affectedFiles: list(r?.affected_files),
    fileCount: num(r?.file_count),
    tokens: num(r?.tokens),
    durationMs: num(r?.duration_ms),
  };
}

export type ActionState = "none" | "pending" | "confirmed" | "cancelled";

export function actionState(m: ChatMessage): ActionState {
  if (m.resolution) return m.resolution;
  return m.requiresConfirmation && m.pendingActionId ? "pending" : "none";
}

/** An action over several files says so on both buttons. */
export function answerLabels(fileCount: number): { confirm: string; cancel: string } {
  return fileCount > 1
    ? { confirm: "assistant.confirm_all", cancel: "assistant.cancel_all" }
    : { confirm: "assistant.confirm_yes", cancel: "assistant.confirm_no" };
}

export function lastComponent(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

export type FileAction = "delete" | "copy" | "move";

/** The phrases the assistant turns into proposed file actions. */
export function fileActionText(kind: FileAction, paths: string[], folder?: string): string {
  const joined = paths.join(",");
  if (kind === "delete") return `delete these files: ${joined}`;
  return `${kind} these files to ${folder ?? ""}: ${joined}`;
}

export interface ChatHeader {
  provider: AIProviderName;
  model: string;
}

export interface ChatState {
  messages: ChatMessage[];
  awaiting: boolean;
  selected: Set<string>;
  header: ChatHeader | null;
}

type ChatClient = Pick<Client,
  "getAiChatHistory" | "getAiStatus" | "aiChat" | "startNewAiChat" | "clearAiChatHistory" | "aiConfirmAction" | "aiCancelAction">;

export class ChatSession {
  state: ChatState = { messages: [], awaiting: false, selected: new Set(), header: null };
  private listeners = new Set<() => void>();
  private seq = 0;

  constructor(private c: ChatClient, private t: (key: string) => string, private now: () => string = () => new Date().toISOString()) {}

  subscribe(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private set(patch: Partial<ChatState>) {
    this.state = { ...this.state, ...patch };
    for (const cb of [...this.listeners]) cb();
  }

  private nextId(): string {
    return `m${++this.seq}`;
  }

  private append(m: ChatMessage) {
    this.set({ messages: [...this.state.messages, m] });
  }

  private appendError(text: string) {
    this.append({ ...fromResponse(this.nextId(), { message: chatErrorText(text, this.t) }, this.now()) });
  }

  private async refreshHeader() {
    try {
      const s = await this.c.getAiStatus();
      this.set({ header: { provider: providerName(s.config?.provider), model: s.config?.model_id ?? "" } });
    } catch {
      // the header keeps what it showed
    }
  }

  /** Each opening rebuilds the list from the stored conversation. */
  async open(): Promise<void> {
    this.set({ selected: new Set() });
    const history = this.c.getAiChatHistory()
      .then((h) => this.set({ messages: list(h?.entries).map(fromEntry) }))
      .catch(() => {});
    await Promise.all([history, this.refreshHeader()]);
  }

  /** Resolves false when nothing was sent: an empty text, or an answer still awaited. */
  async send(text: string): Promise<boolean> {
    const message = text.trim();
    if (!message || this.state.awaiting) return false;
    this.set({
      awaiting: true,
      messages: [...this.state.messages, { ...fromResponse(this.nextId(), { message }, this.now()), role: "user" }],
    });
    try {
      const r = await this.c.aiChat(message);
      await this.refreshHeader();
      this.append(fromResponse(this.nextId(), r, this.now()));
    } catch (e) {
      this.appendError(errorText(e));
    } finally {
      this.set({ awaiting: false });
    }
    return true;
  }

  async newChat(): Promise<void> {
    try {
      const h = await this.c.startNewAiChat();
      this.set({ messages: list(h?.entries).map(fromEntry), selected: new Set() });
    } catch (e) {
      this.appendError(errorText(e));
    }
  }

  async clear(): Promise<void> {
    try {
      await this.c.clearAiChatHistory();
      this.set({ messages: [], selected: new Set() });
    } catch (e) {
      this.appendError(errorText(e));
    }
  }

  toggle(path: string) {
    const selected = new Set(this.state.selected);
    if (selected.has(path)) selected.delete(path);
    else selected.add(path);
    this.set({ selected });
  }

  /**
   * Sends one of the file phrases for the ticked paths. Copy and move ask for the folder first;
   * a cancelled picker sends nothing, a failing one rejects with its text.
   */
  async fileAction(kind: FileAction, pickFolder: () => Promise<string | null>): Promise<boolean> {
    const paths = [...this.state.selected];
    if (paths.length === 0 || this.state.awaiting) return false;
    let folder: string | undefined;
    if (kind !== "delete") {
      const chosen = await pickFolder();
      if (!chosen) return false;
      folder = chosen;
    }
    this.set({ selected: new Set() });
    return this.send(fileActionText(kind, paths, folder));
  }

  private update(id: string, patch: Partial<ChatMessage>) {
    this.set({ messages: this.state.messages.map((m) => (m.id === id ? { ...m, ...patch } : m)) });
  }

  /** Rejects with the failure text; the message stays unanswered then. */
  async confirm(id: string): Promise<void> {
    const m = this.state.messages.find((x) => x.id === id);
    if (!m || actionState(m) !== "pending" || m.answering) return;
    this.update(id, { answering: true });
    try {
      const r = await this.c.aiConfirmAction(m.pendingActionId!);
      const cur = this.state.messages.find((x) => x.id === id)!;
      this.update(id, { resolution: "confirmed", answering: false, content: `${cur.content}\n${r?.message ?? ""}` });
    } catch (e) {
      this.update(id, { answering: false });
      throw errorText(e);
    }
  }

  async cancel(id: string): Promise<void> {
    const m = this.state.messages.find((x) => x.id === id);
    if (!m || actionState(m) !== "pending" || m.answering) return;
    this.update(id, { answering: true });
    try {
      await this.c.aiCancelAction(m.pendingActionId!);
      this.update(id, { resolution: "cancelled", answering: false });
    } catch (e) {
      this.update(id, { answering: false });
      throw errorText(e);
    }
  }
}
