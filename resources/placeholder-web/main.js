// Stand-in page until the real interface is built: asks the core for its
// status through the bridge and lists the events the core pushes.

const handler = window.webkit?.messageHandlers?.veltrimak;

async function post(path, body) {
  const response = await fetch(path, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

function unwrap(reply) {
  if (reply && reply.ok) return reply.value;
  throw reply ? reply.error : "no reply";
}

export async function invoke(cmd, args = {}) {
  if (handler) return unwrap(await handler.postMessage({ kind: "invoke", cmd, args }));
  return unwrap(await post("/ipc/invoke", { cmd, args }));
}

const listeners = new Map();

export function listen(name, callback) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(callback);
  return () => listeners.get(name).delete(callback);
}

function emit(name, payload) {
  for (const callback of listeners.get(name) ?? []) callback(payload);
  for (const callback of listeners.get("*") ?? []) callback({ name, payload });
}

window.__veltrimakEmit = emit;

async function pollEvents() {
  let after = 0;
  for (;;) {
    try {
      const response = await fetch(`/ipc/events?after=${after}`, { credentials: "same-origin" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      const batch = await response.json();
      after = batch.next;
      for (const event of batch.events) emit(event.name, event.payload);
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
}

function show() {
  const status = document.getElementById("status");
  invoke("get_app_status")
    .then((value) => {
      status.textContent = JSON.stringify(value, null, 2);
      status.dataset.state = "answered";
    })
    .catch((error) => {
      status.textContent = `Error: ${error}`;
      status.dataset.state = "failed";
    });
  listen("*", ({ name, payload }) => {
    const item = document.createElement("li");
    item.textContent = `${name}: ${JSON.stringify(payload)}`;
    document.getElementById("events").append(item);
  });
  if (!handler) pollEvents();
}

show();
