import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Win = Record<string, any>;
const g = globalThis as unknown as { window?: Win; fetch?: typeof fetch; history?: unknown };

async function freshBridge(win: Win) {
  vi.resetModules();
  g.window = win;
  return import("../src/lib/bridge");
}

afterEach(() => {
  delete g.window;
  vi.unstubAllGlobals();
});

describe("bridge inside the program's window", () => {
  let posted: unknown[];
  let answer: (m: any) => unknown;
  beforeEach(() => {
    posted = [];
    answer = () => ({ ok: true, value: null });
  });
  const webkit = () => ({
    webkit: { messageHandlers: { veltrimak: { postMessage: async (m: unknown) => { posted.push(m); return answer(m); } } } },
  });

  it("sends a command with its arguments and resolves with its value", async () => {
    const b = await freshBridge(webkit());
    answer = () => ({ ok: true, value: { online: true } });
    await expect(b.invoke("get_app_status")).resolves.toEqual({ online: true });
    await b.invoke("delete_sync_rule", { ruleId: "r1" });
    expect(posted).toEqual([
      { kind: "invoke", cmd: "get_app_status", args: {} },
      { kind: "invoke", cmd: "delete_sync_rule", args: { ruleId: "r1" } },
    ]);
  });

  it("resolves null for a command that returns nothing", async () => {
    const b = await freshBridge(webkit());
    answer = () => ({ ok: true });
    await expect(b.invoke("pause_sync")).resolves.toBeNull();
  });

  it("rejects with the command's error text unchanged", async () => {
    const b = await freshBridge(webkit());
    answer = (m) => ({ ok: false, error: `Command ${m.cmd} not found` });
    await expect(b.invoke("GET_APP_STATUS")).rejects.toBe("Command GET_APP_STATUS not found");
  });

  it("rejects with text when the handler itself fails or answers nonsense", async () => {
    const b = await freshBridge(webkit());
    answer = () => { throw new Error("handler gone"); };
    await expect(b.invoke("x")).rejects.toBe("handler gone");
    answer = () => 42;
    await expect(b.invoke("x")).rejects.toMatch(/^Respuesta inválida del puente: 42$/);
  });

  it("opens the folder picker and tells a cancel by null", async () => {
    const b = await freshBridge(webkit());
    answer = () => ({ ok: true, value: "/home/u/Docs" });
    await expect(b.pickFolder("Browse")).resolves.toBe("/home/u/Docs");
    answer = () => ({ ok: true, value: null });
    await expect(b.pickFolder("Browse")).resolves.toBeNull();
    expect(posted[0]).toEqual({ kind: "pick_folder", title: "Browse" });
  });

  it("hands pushed events to their listeners until they unlisten", async () => {
    const win = webkit();
    const b = await freshBridge(win);
    const got: unknown[] = [];
    const other: unknown[] = [];
    const stop = b.listen("telegram_auth_request", (p) => got.push(p));
    b.listen("translation_progress", (p) => other.push(p));
    win.__veltrimakEmit("telegram_auth_request", { user_id: 7, username: null, first_name: "Ana" });
    stop();
    win.__veltrimakEmit("telegram_auth_request", { user_id: 8 });
    expect(got).toEqual([{ user_id: 7, username: null, first_name: "Ana" }]);
    expect(other).toEqual([]);
  });

  it("keeps dispatching when one listener throws", async () => {
    const win = webkit();
    const b = await freshBridge(win);
    const got: unknown[] = [];
    vi.spyOn(console, "error").mockImplementation(() => {});
    b.listen("e", () => { throw new Error("boom"); });
    b.listen("e", (p) => got.push(p));
    win.__veltrimakEmit("e", 1);
    expect(got).toEqual([1]);
  });
});

describe("bridge served by the test bridge", () => {
  type Call = { url: string; init?: RequestInit };
  let calls: Call[];
  const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status, headers: { "Content-Type": "application/json" } });

  beforeEach(() => { calls = []; });

  it("posts commands to /ipc/invoke with the page's cookie", async () => {
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      calls.push({ url, init });
      return json({ ok: true, value: [1, 2] });
    });
    const b = await freshBridge({});
    await expect(b.invoke("get_jbods", {})).resolves.toEqual([1, 2]);
    expect(calls[0].url).toBe("/ipc/invoke");
    expect(calls[0].init?.method).toBe("POST");
    expect(calls[0].init?.credentials).toBe("same-origin");
    expect(JSON.parse(String(calls[0].init?.body))).toEqual({ cmd: "get_jbods", args: {} });
  });

  it("rejects with the error text, and with the status when the bridge refuses", async () => {
    let reply = json({ ok: false, error: "invalid args `ruleId` for command `delete_sync_rule`: missing" });
    vi.stubGlobal("fetch", async () => reply);
    const b = await freshBridge({});
    await expect(b.invoke("delete_sync_rule")).rejects.toBe("invalid args `ruleId` for command `delete_sync_rule`: missing");
    reply = new Response("no", { status: 401 });
    await expect(b.invoke("get_settings")).rejects.toBe("HTTP 401 en /ipc/invoke");
  });

  it("asks /ipc/pick_folder for a folder", async () => {
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      calls.push({ url, init });
      return json({ ok: true, value: null });
    });
    const b = await freshBridge({});
    await expect(b.pickFolder("Choose")).resolves.toBeNull();
    expect(calls[0].url).toBe("/ipc/pick_folder");
    expect(JSON.parse(String(calls[0].init?.body))).toEqual({ title: "Choose" });
  });

  it("long-polls events from after=0 onward and dispatches them in order", async () => {
    const pages = [
      { next: 2, events: [{ name: "telegram_auth_request", payload: { user_id: 1 } }, { name: "x", payload: 0 }] },
      { next: 3, events: [{ name: "telegram_auth_request", payload: { user_id: 2 } }] },
    ];
    let release!: () => void;
    const idle = new Promise<Response>((r) => { release = () => r(json({ next: 3, events: [] })); });
    vi.stubGlobal("fetch", async (url: string) => {
      calls.push({ url });
      const page = pages.shift();
      return page ? json(page) : idle;
    });
    const b = await freshBridge({});
    const got: unknown[] = [];
    b.listen("telegram_auth_request", (p) => got.push(p));
    b.listen("telegram_auth_request", () => {}); // a second listener starts no second poll
    await vi.waitFor(() => expect(got).toEqual([{ user_id: 1 }, { user_id: 2 }]), { timeout: 10_000 });
    expect(calls.map((c) => c.url)).toEqual(["/ipc/events?after=0", "/ipc/events?after=2", "/ipc/events?after=3"]);
    release();
  });

  it("waits and polls again after a failed poll", async () => {
    let n = 0;
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("fetch", async (url: string) => {
      calls.push({ url });
      n++;
      if (n === 1) return new Response("", { status: 502 });
      if (n === 2) return json({ next: 1, events: [{ name: "e", payload: "late" }] });
      return new Promise<Response>(() => {});
    });
    const b = await freshBridge({});
    const got: unknown[] = [];
    b.listen("e", (p) => got.push(p), 10);
    await vi.waitFor(() => expect(got).toEqual(["late"]), { timeout: 10_000 });
    expect(calls.map((c) => c.url).slice(0, 2)).toEqual(["/ipc/events?after=0", "/ipc/events?after=0"]);
  });

  it("takes the access token out of the visible address", async () => {
    const replaced: string[] = [];
    vi.stubGlobal("history", { replaceState: (_s: unknown, _t: string, url: string) => replaced.push(url) });
    const b = await freshBridge({ location: { href: "http://127.0.0.1:5000/index.html?token=abc&x=1#top" } });
    b.dropTokenFromAddress();
    expect(replaced).toEqual(["/index.html?x=1#top"]);
  });
});

describe("error text", () => {
  it("turns any rejection into text", async () => {
    const { errorText } = await freshBridge({});
    expect(errorText("plain")).toBe("plain");
    expect(errorText(new Error("boom"))).toBe("boom");
    expect(errorText({ error: "SESSION_EXISTS" })).toBe('{"error":"SESSION_EXISTS"}');
    expect(errorText(undefined)).toBe("undefined");
  });
});
