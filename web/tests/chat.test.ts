import { describe, expect, it } from "vitest";
import { actionState, answerLabels, ChatSession, fileActionText, fromEntry, lastComponent } from "../src/lib/chat";
import type { AIStatus, AssistantResponse, ChatEntry, SearchResult } from "../src/lib/types";

const result = (path: string): SearchResult => ({
  path, filename: lastComponent(path), size_bytes: 2048, is_image: false, is_document: true,
});
const entry = (id: number, role: string, content: string, o: Partial<ChatEntry> = {}): ChatEntry => ({
  id, role, content, created_at: "2026-05-01 10:00:00", source_channel: "desktop", search_results: null,
  affected_files: null, file_count: null, tokens: null, duration_ms: null, ...o,
});
const STATUS = { config: { provider: "openai", model_id: "gpt-4o-mini" } } as unknown as AIStatus;

/** A mocked core whose answers the test steers; every call is recorded. */
function core() {
  const calls: [string, unknown?][] = [];
  let release: (() => void) | null = null;
  const h = {
    calls,
    history: [] as ChatEntry[],
    reply: { message: "ok" } as AssistantResponse | string,
    confirmReply: { message: "3 archivos eliminados" } as { message: string } | string,
    hold: false,
    release: () => release?.(),
  };
  const answer = <T,>(v: T | string) => (typeof v === "string" ? Promise.reject(v) : Promise.resolve(v));
  const c = {
    getAiChatHistory: async () => { calls.push(["get_ai_chat_history"]); return { thread_id: "t", entries: h.history }; },
    getAiStatus: async () => { calls.push(["get_ai_status"]); return STATUS; },
    aiChat: async (message: string) => {
      calls.push(["ai_chat", message]);
      if (h.hold) await new Promise<void>((r) => (release = r));
      return answer(h.reply);
    },
    startNewAiChat: async () => { calls.push(["start_new_ai_chat"]); return { thread_id: "t2", entries: [] }; },
    clearAiChatHistory: async () => { calls.push(["clear_ai_chat_history"]); return answer<null>("DB lock: poisoned"); },
    aiConfirmAction: async (actionId: string) => { calls.push(["ai_confirm_action", actionId]); return answer(h.confirmReply); },
    aiCancelAction: async (actionId: string) => { calls.push(["ai_cancel_action", actionId]); return null; },
  };
  return { h, session: new ChatSession(c, (k) => `<${k}>`, () => "now") };
}

describe("chat messages", () => {
  it("rebuilds the list from the history on each opening and clears the ticks", async () => {
    const { h, session } = core();
    h.history = [entry(1, "user", "hola"), entry(2, "assistant", "found", { search_results: [result("/a/x.pdf")], tokens: 40, duration_ms: 900 })];
    session.toggle("/old");
    await session.open();
    const [u, a] = session.state.messages;
    expect(session.state.messages).toHaveLength(2);
    expect(u).toMatchObject({ id: "h1", role: "user", content: "hola", fileCount: 0, tokens: 0 });
    expect(a).toMatchObject({ id: "h2", role: "assistant", tokens: 40, durationMs: 900, searchResults: [result("/a/x.pdf")] });
    expect(actionState(a)).toBe("none");
    expect(session.state.selected.size).toBe(0);
    expect(session.state.header).toEqual({ provider: "openai", model: "gpt-4o-mini" });
  });

  it("treats any role but the user's as the assistant", () => {
    expect(fromEntry(entry(3, "tool", "x")).role).toBe("assistant");
  });

  it("appends the user's message at once and the answer with its fields", async () => {
    const { h, session } = core();
    h.hold = true;
    h.reply = { message: "Propongo borrar 3 archivos", requires_confirmation: true, pending_action_id: "act-1",
      affected_files: ["/d/a.txt", "/d/b.txt", "/d/c.txt"], file_count: 3, tokens: 12, duration_ms: 340 };
    const sent = session.send("  borra los temporales  ");
    expect(session.state.awaiting).toBe(true);
    expect(session.state.messages.map((m) => [m.role, m.content])).toEqual([["user", "borra los temporales"]]);
    h.release();
    expect(await sent).toBe(true);
    expect(h.calls.map((c) => c[0])).toEqual(["ai_chat", "get_ai_status"]);
    expect(h.calls[0][1]).toBe("borra los temporales");
    const a = session.state.messages[1];
    expect(a).toMatchObject({ role: "assistant", content: "Propongo borrar 3 archivos", pendingActionId: "act-1", fileCount: 3, tokens: 12, durationMs: 340 });
    expect(actionState(a)).toBe("pending");
    expect(session.state.awaiting).toBe(false);
  });

  it("ignores an empty message and a second send while an answer is awaited", async () => {
    const { h, session } = core();
    expect(await session.send("   ")).toBe(false);
    h.hold = true;
    const first = session.send("uno");
    expect(await session.send("dos")).toBe(false);
    h.release();
    await first;
    expect(h.calls.filter((c) => c[0] === "ai_chat").map((c) => c[1])).toEqual(["uno"]);
    expect(session.state.messages.map((m) => m.content)).toEqual(["uno", "ok"]);
  });

  it("answers a failure with the mapped text, or the text itself", async () => {
    const { h, session } = core();
    h.reply = "AI_PROVIDER_RATE_LIMITED: 429";
    await session.send("hola");
    h.reply = "Error del turno: algo";
    await session.send("otra vez");
    expect(session.state.messages.filter((m) => m.role === "assistant").map((m) => m.content))
      .toEqual(["<assistant.provider_rate_limited>", "Error del turno: algo"]);
  });

  it("replaces the list with the new conversation, and reports a failed clear in the list", async () => {
    const { h, session } = core();
    h.history = [entry(1, "user", "hola")];
    await session.open();
    await session.newChat();
    expect(session.state.messages).toEqual([]);
    await session.send("x");
    await session.clear(); // the mocked core refuses the clear
    expect(session.state.messages.map((m) => m.content)).toEqual(["x", "ok", "DB lock: poisoned"]);
  });
});

describe("file actions from search results", () => {
  it.each<[Parameters<typeof fileActionText>, string]>([
    [["delete", ["/a/x.pdf", "/b/y.jpg"]], "delete these files: /a/x.pdf,/b/y.jpg"],
    [["copy", ["/a/x.pdf"], "/backup"], "copy these files to /backup: /a/x.pdf"],
    [["move", ["/a/x.pdf", "/a/z"], "/dest dir"], "move these files to /dest dir: /a/x.pdf,/a/z"],
  ])("%j", (args, text) => expect(fileActionText(...args)).toBe(text));

  it("sends the ticked paths and clears the ticks", async () => {
    const { h, session } = core();
    session.toggle("/a/x.pdf");
    session.toggle("/b/y.jpg");
    session.toggle("/c/z.txt");
    session.toggle("/c/z.txt");
    expect(await session.fileAction("copy", async () => "/backup")).toBe(true);
    expect(h.calls[0]).toEqual(["ai_chat", "copy these files to /backup: /a/x.pdf,/b/y.jpg"]);
    expect(session.state.selected.size).toBe(0);
  });

  it("sends nothing when the folder picker is cancelled, and keeps the ticks", async () => {
    const { h, session } = core();
    session.toggle("/a/x.pdf");
    expect(await session.fileAction("move", async () => null)).toBe(false);
    expect(h.calls).toEqual([]);
    expect([...session.state.selected]).toEqual(["/a/x.pdf"]);
  });

  it("passes a failing picker's text to the caller", async () => {
    const { session } = core();
    session.toggle("/a/x.pdf");
    await expect(session.fileAction("move", () => Promise.reject("HTTP 500 en /ipc/pick_folder"))).rejects.toBe("HTTP 500 en /ipc/pick_folder");
  });

  it("asks no folder for a delete", async () => {
    const { h, session } = core();
    session.toggle("/a/x.pdf");
    let asked = false;
    await session.fileAction("delete", async () => { asked = true; return "/x"; });
    expect(asked).toBe(false);
    expect(h.calls[0]).toEqual(["ai_chat", "delete these files: /a/x.pdf"]);
  });
});

describe("answers to a proposed action", () => {
  const proposed = async (fileCount: number) => {
    const c = core();
    c.h.reply = { message: "¿Borro?", requires_confirmation: true, pending_action_id: "act-9", affected_files: ["/d/a"], file_count: fileCount };
    await c.session.send("borra");
    return { ...c, id: c.session.state.messages[1].id };
  };

  it.each([[3, "assistant.confirm_all", "assistant.cancel_all"], [1, "assistant.confirm_yes", "assistant.confirm_no"], [0, "assistant.confirm_yes", "assistant.confirm_no"]])(
    "%d files label the buttons %s / %s", (n, confirm, cancel) => expect(answerLabels(n)).toEqual({ confirm, cancel }));

  it("confirming sends the action id, marks the message and appends the result on a new line", async () => {
    const { h, session, id } = await proposed(3);
    await session.confirm(id);
    expect(h.calls.at(-1)).toEqual(["ai_confirm_action", "act-9"]);
    const m = session.state.messages.find((x) => x.id === id)!;
    expect(actionState(m)).toBe("confirmed");
    expect(m.content).toBe("¿Borro?\n3 archivos eliminados");
    await session.cancel(id); // an answered action takes no second answer
    expect(h.calls.filter((c) => c[0] === "ai_cancel_action")).toEqual([]);
  });

  it("cancelling marks the message cancelled and keeps its text", async () => {
    const { h, session, id } = await proposed(1);
    await session.cancel(id);
    expect(h.calls.at(-1)).toEqual(["ai_cancel_action", "act-9"]);
    const m = session.state.messages.find((x) => x.id === id)!;
    expect(actionState(m)).toBe("cancelled");
    expect(m.content).toBe("¿Borro?");
  });

  it("a failed confirmation rejects with its text and leaves the action open", async () => {
    const { h, session, id } = await proposed(2);
    h.confirmReply = "Acción no encontrada o ya expirada";
    await expect(session.confirm(id)).rejects.toBe("Acción no encontrada o ya expirada");
    const m = session.state.messages.find((x) => x.id === id)!;
    expect(actionState(m)).toBe("pending");
    expect(m.answering).toBe(false);
  });

  it("a message without an action id offers no answer", async () => {
    const c = core();
    c.h.reply = { message: "x", requires_confirmation: true, pending_action_id: null };
    await c.session.send("y");
    expect(actionState(c.session.state.messages[1])).toBe("none");
  });

  it("shows each affected file by its last path component", () => {
    expect(lastComponent("/home/ana/Documentos/informe.pdf")).toBe("informe.pdf");
    expect(lastComponent("C:\\Users\\ana\\foto.jpg")).toBe("foto.jpg");
    expect(lastComponent("/home/ana/dir/")).toBe("dir");
  });
});
