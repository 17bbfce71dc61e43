// The page's only way to the core: commands, the folder picker and pushed events. Inside the
// program's own window the WebKit message handler carries them; when the page is served over
// HTTP by the test bridge, plain fetch calls on the same origin do.

export type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

type MessageHandler = { postMessage(message: unknown): Promise<unknown> };
type EventHandler = (payload: any) => void;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { veltrimak?: MessageHandler } };
    __veltrimakEmit?: (name: string, payload: unknown) => void;
  }
}

function webkitHandler(): MessageHandler | undefined {
  return globalThis.window?.webkit?.messageHandlers?.veltrimak;
}

/** Turns whatever a rejection carries into the text the views show and match codes in. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e === null || e === undefined) return String(e);
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

function unwrap(reply: unknown): unknown {
  if (reply === null || typeof reply !== "object" || !("ok" in reply)) {
    throw "Respuesta inválida del puente: " + errorText(reply);
  }
  const r = reply as Reply;
  if (r.ok) return r.value === undefined ? null : r.value;
  throw errorText(r.error);
}

async function post(path: string, body: unknown): Promise<unknown> {
  const res = await fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!res.ok) throw `HTTP ${res.status} en ${path}`;
  return res.json();
}

async function send(message: { kind: string; [k: string]: unknown }, path: string, body: unknown) {
  const handler = webkitHandler();
  try {
    return unwrap(handler ? await handler.postMessage(message) : await post(path, body));
  } catch (e) {
    throw errorText(e);
  }
}

/** Runs one core command; rejects with the command's error text (always a string). */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return send({ kind: "invoke", cmd, args }, "/ipc/invoke", { cmd, args }) as Promise<T>;
}

/** Opens the native folder dialog; resolves with the chosen folder, or null when cancelled. */
export async function pickFolder(title: string): Promise<string | null> {
  const value = await send({ kind: "pick_folder", title }, "/ipc/pick_folder", { title });
  return typeof value === "string" ? value : null;
}

const listeners = new Map<string, Set<EventHandler>>();

function dispatch(name: string, payload: unknown) {
  for (const cb of [...(listeners.get(name) ?? [])]) {
    try {
      cb(payload);
    } catch (e) {
      console.error(`Error en el oyente de ${name}:`, e);
    }
  }
}

// The shell calls this function in the page for every event it pushes.
if (globalThis.window) globalThis.window.__veltrimakEmit = dispatch;

let polling = false;

/** Long-polls the test bridge for events; only used when there is no WebKit handler. */
async function pollEvents(retryMs: number) {
  let after = 0;
  for (;;) {
    try {
      const res = await fetch(`/ipc/events?after=${after}`, { credentials: "same-origin" });
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const body = (await res.json()) as { next?: number; events?: { name: string; payload: unknown }[] };
      if (typeof body.next === "number") after = body.next;
      for (const ev of body.events ?? []) dispatch(ev.name, ev.payload);
    } catch (e) {
      console.error("Error leyendo eventos del puente:", e);
      await new Promise((r) => setTimeout(r, retryMs));
    }
  }
}

/** Registers a handler for a pushed event; returns the matching unlisten call. */
export function listen(name: string, cb: EventHandler, retryMs = 2000): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(cb);
  if (!webkitHandler() && !polling && typeof fetch === "function") {
    polling = true;
    void pollEvents(retryMs);
  }
  return () => unlisten(name, cb);
}

export function unlisten(name: string, cb: EventHandler) {
  listeners.get(name)?.delete(cb);
}

/**
 * The test bridge hands the page its access token in the address once; the cookie it sets
 * carries it from then on, so the token is taken out of the visible address.
 */
export function dropTokenFromAddress() {
  const loc = globalThis.window?.location;
  if (!loc || webkitHandler()) return;
  const url = new URL(loc.href);
  if (!url.searchParams.has("token")) return;
  url.searchParams.delete("token");
  globalThis.history?.replaceState(null, "", url.pathname + url.search + url.hash);
}
