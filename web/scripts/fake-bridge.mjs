// A stand-in for the program's test bridge: serves the built page and answers the commands of
// the first screens from an in-memory state, with the same token, cookie and origin rules.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png" };

function defaultState() {
  return {
    settings: {
      max_workers: 4, debounce_ms: 2000, bandwidth_limit_kbps: 0, start_with_os: true, language: "en",
      notification_level: "errors_only", ai_require_confirmation: true, ai_enabled: false, wizard_completed: false,
      config_backup_enabled: true, telegram_bot_token: "", telegram_allowed_ids: [],
    },
    rules: [],
    jbods: [{ id: "jbod_1", name: "Main pool", members: [], total_bytes: 0, used_bytes: 0 }],
    accounts: [{
      remote_name: "local1", provider: "local", display_name: "Backup disk", used_bytes: 3 * 1024 ** 3,
      total_bytes: 100 * 1024 ** 3, connected: true, enabled: true, jbod_id: "jbod_1",
    }],
    status: { all_synced: true, active_tasks: 0, queued_tasks: 0, recent_errors: 0, paused: false, online: true },
    history: [],
    update: {
      local_version: "0.1.0", local_label: "0.1.0", local_phase: "stable", checked_at: null, update_available: false,
      latest_version: null, latest_label: null, latest_phase: null, download_url: null, published_at: null,
      last_error: null, manifest_url: "http://127.0.0.1:9/latest.json",
    },
    quilm: { linked: false, email: null, reauth_required: false },
    authorizeError: null,
    pickFolder: null,
  };
}

export async function startFakeBridge({ dist, host = "127.0.0.1" }) {
  const token = randomBytes(32).toString("hex");
  const state = defaultState();
  const calls = [];
  const events = [];
  const waiters = new Set();

  const commands = {
    get_settings: () => state.settings,
    save_settings: (a) => { state.settings = a.settings; return null; },
    get_sync_rules: () => state.rules,
    save_sync_rule: (a) => {
      const i = state.rules.findIndex((r) => r.id === a.rule.id);
      if (i >= 0) state.rules[i] = a.rule; else state.rules.unshift(a.rule);
      return null;
    },
    delete_sync_rule: (a) => { state.rules = state.rules.filter((r) => r.id !== a.ruleId); return null; },
    get_jbods: () => state.jbods.map((j) => {
      const members = state.accounts.filter((x) => x.jbod_id === j.id).map((x, i) => ({
        remote_name: x.remote_name, provider: x.provider, display_name: x.display_name, fill_order: i,
        used_bytes: x.used_bytes, total_bytes: x.total_bytes,
      }));
      return { ...j, members, used_bytes: members.reduce((s, m) => s + m.used_bytes, 0), total_bytes: members.reduce((s, m) => s + m.total_bytes, 0) };
    }),
    create_jbod: () => {
      const j = { id: `jbod_${state.jbods.length + 1}`, name: `JBOD ${state.jbods.length + 1}`, members: [], total_bytes: 0, used_bytes: 0 };
      state.jbods.push(j);
      return j;
    },
    get_cluster_info: () => state.accounts,
    get_app_status: () => state.status,
    get_transfer_history: () => state.history,
    pause_sync: () => { state.status.paused = true; return null; },
    resume_sync: () => { state.status.paused = false; return null; },
    force_sync_now: () => null,
    quilm_status: () => state.quilm,
    quilm_authorize: () => {
      if (state.authorizeError) throw state.authorizeError;
      state.quilm = { linked: true, email: "ana@example.com", reauth_required: false };
      return "ok";
    },
    quilm_authorize_force: () => { state.quilm = { linked: true, email: "ana@example.com", reauth_required: false }; return "ok"; },
    check_rclone: () => "rclone v1.60.1-DEV",
    get_desktop_update_state: () => state.update,
    check_desktop_update: () => state.update,
    read_translation_file: () => null,
    start_telegram_bot: () => null,
    approve_telegram_user: (a) => { state.settings.telegram_allowed_ids.push(a.userId); return null; },
  };

  const cookieOk = (req) => (req.headers.cookie ?? "").split(/;\s*/).includes(`vk_token=${token}`)
    || req.headers.authorization === `Bearer ${token}`;
  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { "Cache-Control": "no-store", ...headers });
    res.end(body);
  };
  const json = (res, v) => send(res, 200, JSON.stringify(v), { "Content-Type": "application/json" });
  const body = (req) => new Promise((resolve) => {
    let s = "";
    req.on("data", (c) => (s += c));
    req.on("end", () => { try { resolve(JSON.parse(s || "{}")); } catch { resolve({}); } });
  });

  const server = createServer(async (req, res) => {
    const addr = `${host}:${server.address().port}`;
    if (req.headers.host !== addr || (req.headers.origin && req.headers.origin !== `http://${addr}`)) return send(res, 403, "forbidden");
    const url = new URL(req.url, `http://${addr}`);
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const pageWithToken = path === "/index.html" && url.searchParams.get("token") === token;
    if (!pageWithToken && !cookieOk(req)) return send(res, 401, "unauthorized");

    if (req.method === "POST" && path === "/ipc/invoke") {
      const { cmd, args = {} } = await body(req);
      calls.push({ cmd, args });
      const fn = commands[cmd];
      if (!fn) return json(res, { ok: false, error: `Command ${cmd} not found` });
      try { return json(res, { ok: true, value: fn(args) ?? null }); } catch (e) { return json(res, { ok: false, error: String(e) }); }
    }
    if (req.method === "POST" && path === "/ipc/pick_folder") {
      await body(req);
      calls.push({ cmd: "<pick_folder>", args: {} });
      return json(res, { ok: true, value: state.pickFolder });
    }
    if (req.method === "GET" && path === "/ipc/events") {
      const after = Number(url.searchParams.get("after") ?? 0);
      const answer = () => json(res, { next: events.length, events: events.slice(after) });
      if (events.length > after) return answer();
      const w = () => { clearTimeout(timer); waiters.delete(w); answer(); };
      const timer = setTimeout(w, 2000);
      waiters.add(w);
      req.on("close", () => { clearTimeout(timer); waiters.delete(w); });
      return;
    }
    if (req.method !== "GET") return send(res, 405, "");
    const file = normalize(join(dist, path));
    if (!file.startsWith(dist)) return send(res, 404, "");
    try {
      const data = await readFile(file);
      const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
      if (pageWithToken) headers["Set-Cookie"] = `vk_token=${token}; HttpOnly; SameSite=Strict; Path=/`;
      send(res, 200, data, headers);
    } catch {
      send(res, 404, "not found");
    }
  });
  await new Promise((r) => server.listen(0, host, r));
  const base = `http://${host}:${server.address().port}`;
  return {
    base, token, state, calls,
    emit(name, payload) { events.push({ name, payload }); for (const w of [...waiters]) w(); },
    close: () => new Promise((r) => { for (const w of [...waiters]) w(); server.close(r); server.closeAllConnections?.(); }),
  };
}
