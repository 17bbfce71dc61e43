// A stand-in for the program's test bridge: serves the built page and answers the commands of
// the views from an in-memory state, with the same token, cookie and origin rules.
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
    failures: [],
    bot: { state: "stopped", username: null, error: null },
    update: {
      local_version: "0.1.0", local_label: "0.1.0", local_phase: "stable", checked_at: null, update_available: false,
      latest_version: null, latest_label: null, latest_phase: null, download_url: null, published_at: null,
      last_error: null, manifest_url: "http://127.0.0.1:9/latest.json",
    },
    quilm: { linked: false, email: null, reauth_required: false },
    authorizeError: null,
    saveSettingsError: null,
    pickFolder: null,
    ai: {
      config: {
        cloud_privacy_acknowledged: false, device: "auto", idle_timeout_secs: 300, max_tokens: 0,
        model_id: "Qwen3-4B-Q4_K_M", n_ctx: 0, n_threads: 0, provider: "local", require_confirmation: true,
      },
      installed: { "Qwen3-1.7B-Q4_K_M": 1288490189 },
      download: null,
      keys: { openai: true },
      models: { openai: [{ id: "gpt-4o", label: "GPT-4o" }, { id: "gpt-4.1-mini", label: "GPT-4.1 mini" }] },
      indexed: 128,
    },
    chat: { entries: [], nextId: 1, delayMs: 700, actions: {} },
    backup: {
      version: 1, created_at: "2026-04-30T18:20:00+00:00", google_email: "ana@example.com",
      settings: [["max_workers", "3"], ["notification_level", "silent"], ["language", "en"]],
      rules: [{ id: "r-old", name: "Fotos" }], jbods: [{ id: "jbod_1", name: "Main pool", members: [["local1", 0]] }],
      cloud_accounts: [{ remote_name: "gdrive", provider: "drive", display_name: "Google Drive" }],
    },
    languages: { files: {} },
  };
}

const CATALOG = [
  ["Qwen3-1.7B-Q4_K_M", "Qwen3 1.7B", 1200000000, 32768, "min_viable"],
  ["Qwen3-4B-Q4_K_M", "Qwen3 4B", 2800000000, 131072, "recommended"],
  ["Qwen3-8B-Q4_K_M", "Qwen3 8B", 5500000000, 131072, "high_end"],
];
const LANGS = ["es", "en", "fr", "de", "pt", "it", "zh", "ja", "ru", "ar", "hi", "ko", "nl", "pl", "tr"];
const BUNDLED = new Set(["es", "en", "fr", "de", "pt", "it"]);
const JA_TABLE = { nav: { settings: "設定", dashboard: "ダッシュボード" }, settings: { title: "設定", save: "設定を保存" }, common: { cancel: "キャンセル" } };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function aiStatus(ai) {
  const d = ai.download;
  const provider = ai.config.provider;
  let engine = { state: ai.installed[ai.config.model_id] ? "Ready" : "NotInstalled" };
  if (provider !== "local") engine = ai.keys[provider] ? { state: "Ready" } : { state: "Error", data: "AI_PROVIDER_API_KEY_MISSING" };
  if (d) {
    d.progress = Math.min(100, d.progress + 7.5);
    engine = { state: "Downloading", data: { bytes_downloaded: Math.round(d.total * d.progress / 100), progress: d.progress, total_bytes: d.total } };
    if (d.progress >= 100) { ai.installed[d.id] = d.total; ai.download = null; d.done(null); }
  }
  return {
    catalog: CATALOG.map(([id, display_name, size_approx, context_window, description]) => ({
      id, display_name, url: `https://models.invalid/${id}.gguf`, size_approx, context_window, description,
      installed: id in ai.installed, size_on_disk: ai.installed[id] ?? 0,
    })),
    config: ai.config, engine_state: engine,
    index_stats: { last_update: ai.indexed ? "2026-05-10 09:30:00" : null, total_files: ai.indexed },
    model_id: ai.config.model_id, model_installed: !!ai.installed[ai.config.model_id],
    model_size_bytes: ai.installed[ai.config.model_id] ?? 0,
    provider_has_api_key: provider === "local" || !!ai.keys[provider],
  };
}

const FOUND = [
  { path: "/home/ana/Documentos/informe-enero.pdf", filename: "informe-enero.pdf", size_bytes: 482133, is_image: false, is_document: true },
  { path: "/home/ana/Documentos/informe-febrero.pdf", filename: "informe-febrero.pdf", size_bytes: 1634000, is_image: false, is_document: true },
  { path: "/home/ana/Imágenes/informe-grafico.png", filename: "informe-grafico.png", size_bytes: 912, is_image: true, is_document: false },
];

function chatReply(state, message) {
  const chat = state.chat;
  const m = /^(delete|copy|move) these files(?: to (.*?))?: (.*)$/.exec(message);
  if (m) {
    const files = m[3].split(",");
    const id = `act-${chat.nextId}`;
    chat.actions[id] = files;
    return { message: `Voy a ${m[1] === "delete" ? "borrar" : m[1] === "copy" ? "copiar" : "mover"} ${files.length} archivos. ¿Confirmas?`,
      requires_confirmation: true, pending_action_id: id, search_results: null, affected_files: files, file_count: files.length, tokens: 58, duration_ms: 1240 };
  }
  if (/informe|find|busca/i.test(message)) {
    return { message: "He encontrado 3 archivos:", requires_confirmation: false, pending_action_id: null, search_results: FOUND,
      affected_files: null, file_count: 0, tokens: 102, duration_ms: 2310 };
  }
  return { message: "Todo está sincronizado. No hay transferencias pendientes.", requires_confirmation: false, pending_action_id: null,
    search_results: null, affected_files: null, file_count: 0, tokens: 31, duration_ms: 640 };
}

export async function startFakeBridge({ dist, host = "127.0.0.1" }) {
  const token = randomBytes(32).toString("hex");
  const state = defaultState();
  const calls = [];
  const events = [];
  const waiters = new Set();
  function emit(name, payload) {
    events.push({ name, payload });
    for (const w of [...waiters]) w();
  }

  const commands = {
    get_settings: () => state.settings,
    save_settings: (a) => {
      if (state.saveSettingsError) throw state.saveSettingsError;
      state.settings = a.settings;
      return null;
    },
    get_sync_rules: () => state.rules,
    get_rule_folder_states: () => state.ruleFolders ?? [],
    save_sync_rule: (a) => {
      const i = state.rules.findIndex((r) => r.id === a.rule.id);
      if (i >= 0) state.rules[i] = a.rule; else state.rules.unshift(a.rule);
      return null;
    },
    delete_sync_rule: (a) => { state.rules = state.rules.filter((r) => r.id !== a.ruleId); return null; },
    get_jbods: (a) => state.jbods.map((j) => {
      const space = a.space !== false;
      const members = state.accounts.filter((x) => x.jbod_id === j.id).map((x, i) => ({
        remote_name: x.remote_name, provider: x.provider, display_name: x.display_name, fill_order: i, server: x.server ?? null,
        used_bytes: space ? x.used_bytes : 0, total_bytes: space ? x.total_bytes : 0,
      }));
      return { ...j, members, used_bytes: members.reduce((s, m) => s + m.used_bytes, 0), total_bytes: members.reduce((s, m) => s + m.total_bytes, 0) };
    }),
    create_jbod: () => {
      const j = { id: `jbod_${state.jbods.length + 1}`, name: `JBOD ${state.jbods.length + 1}`, members: [], total_bytes: 0, used_bytes: 0 };
      state.jbods.push(j);
      return j;
    },
    get_cluster_info: () => state.accounts,
    list_cloud_accounts: () => state.accounts.map(({ remote_name, provider, display_name, enabled, jbod_id }) =>
      ({ remote_name, provider, display_name, enabled, jbod_id })),
    get_cloud_account: (a) => {
      const found = state.accounts.find((x) => x.remote_name === a.remoteName);
      if (!found) throw `Cuenta no configurada: '${a.remoteName}'`;
      return found;
    },
    get_app_status: () => state.status,
    get_transfer_history: () => state.history,
    get_sync_failures: () => state.failures,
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
    list_rclone_backends: () => ["alias", "drive", "dropbox", "ftp", "local", "onedrive", "pcloud", "s3", "smb", "webdav"],
    get_desktop_update_state: () => state.update,
    check_desktop_update: () => state.update,
    read_translation_file: (a) => state.languages.files[a.langCode] ?? null,
    list_language_status: (a) => LANGS.map((code) => {
      const file = state.languages.files[code];
      return {
        code, name: code, native_name: code, available: BUNDLED.has(code) || !!file, embedded: true, downloaded: !!file,
        is_default: code === a.currentLang, meta: file?._meta ?? null,
        incomplete: !BUNDLED.has(code) || code === "fr", missing_keys: code === "fr" ? ["help.about_body", "quilm.title"] : BUNDLED.has(code) ? [] : ["app.name"],
      };
    }),
    translate_i18n_chunked: async (a) => {
      const chunks = ["app_assistant", "backup_cluster", "settings"];
      for (let i = 0; i < chunks.length; i++) {
        await sleep(state.translateStepMs ?? 500);
        emit("translation_progress", { chunk_name: chunks[i], current: i + 1, lang_code: a.langCode, total: chunks.length });
      }
      await sleep(state.translateStepMs ?? 500);
      state.languages.files[a.langCode] = { _meta: { auto_generated: true, model_used: "local:Qwen3-4B-Q4_K_M" }, ...JA_TABLE };
      return { lang_code: a.langCode, lang_name: a.langName, success: true, warnings: [], output_path: `/tmp/${a.langCode}.json` };
    },
    repair_translation: (a) => ({ lang_code: a.langCode, success: true, warnings: [] }),
    delete_translation: (a) => {
      if (a.langCode === "es" || a.langCode === "en") throw "No se pueden eliminar idiomas embebidos (es, en)";
      delete state.languages.files[a.langCode];
      return null;
    },
    get_ai_status: () => aiStatus(state.ai),
    get_ai_provider_api_key_status: (a) => ({ has_api_key: a.provider === "local" || !!state.ai.keys[a.provider] }),
    list_ai_provider_models: (a) => {
      if (!state.ai.keys[a.provider]) throw "AI_PROVIDER_API_KEY_MISSING";
      return state.ai.models[a.provider] ?? [];
    },
    save_ai_provider_api_key: (a) => { state.ai.keys[a.provider] = a.apiKey.trim() !== ""; return null; },
    clear_ai_provider_api_key: (a) => { state.ai.keys[a.provider] = false; return null; },
    save_ai_config: (a) => {
      if (a.config.provider !== "local" && !a.config.cloud_privacy_acknowledged) throw "AI_CLOUD_PRIVACY_ACK_REQUIRED";
      state.ai.config = a.config;
      return null;
    },
    download_ai_model: (a) => new Promise((resolve, reject) => {
      const total = CATALOG.find((c) => c[0] === a.modelId)?.[2] ?? 1;
      state.ai.download = { id: a.modelId, progress: 0, total, done: resolve, fail: reject };
    }),
    cancel_ai_download: () => {
      const d = state.ai.download;
      if (!d) throw "No hay descarga en curso para cancelar";
      state.ai.download = null;
      d.fail("Descarga cancelada");
      return null;
    },
    delete_ai_model: (a) => { delete state.ai.installed[a.modelName]; return null; },
    rebuild_file_index: () => ({ files_indexed: state.ai.indexed, files_updated: 0, files_removed: 0, errors: 0, duration_ms: 80 }),
    get_ai_chat_history: () => ({ thread_id: "t1", entries: state.chat.entries }),
    ai_chat: async (a) => {
      await sleep(state.chat.delayMs);
      const r = chatReply(state, a.message);
      const at = new Date().toISOString().slice(0, 19).replace("T", " ");
      state.chat.entries.push({ id: state.chat.nextId++, role: "user", content: a.message, created_at: at, source_channel: "desktop",
        search_results: null, affected_files: null, file_count: null, tokens: null, duration_ms: null });
      state.chat.entries.push({ id: state.chat.nextId++, role: "assistant", content: r.message, created_at: at, source_channel: "desktop",
        search_results: r.search_results, affected_files: r.affected_files, file_count: r.file_count, tokens: r.tokens, duration_ms: r.duration_ms });
      return r;
    },
    start_new_ai_chat: () => { state.chat.entries = []; state.chat.actions = {}; return { thread_id: "t2", entries: [] }; },
    clear_ai_chat_history: () => { state.chat.entries = []; state.chat.actions = {}; return null; },
    ai_confirm_action: (a) => {
      const files = state.chat.actions[a.actionId];
      if (!files) throw "Acción no encontrada o ya expirada";
      delete state.chat.actions[a.actionId];
      return { success: true, action_id: a.actionId, message: `${files.length} archivos procesados.`, files_affected: files.length };
    },
    ai_cancel_action: (a) => { delete state.chat.actions[a.actionId]; return null; },
    read_config_backup: () => (state.quilm.linked ? state.backup : (() => { throw "QUILM_NOT_LINKED"; })()),
    restore_config_backup: (a) => {
      for (const [k, v] of a.backup.settings) {
        if (k in state.settings) state.settings[k] = typeof state.settings[k] === "number" ? Number(v) : v;
      }
      return { settings_restored: a.backup.settings.length, rules_restored: a.backup.rules.length, jbods_restored: a.backup.jbods.length,
        accounts_metadata: a.backup.cloud_accounts, errors: [] };
    },
    force_config_backup: () => true,
    hard_reset: () => {
      const fresh = defaultState();
      for (const k of ["settings", "rules", "jbods", "accounts", "history", "quilm", "ai", "chat", "languages"]) state[k] = fresh[k];
      return null;
    },
    start_telegram_bot: () => {
      state.bot = { state: "running", username: "viraz_bot", error: null };
      return state.bot;
    },
    get_telegram_bot_status: () => state.bot,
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
      try { return json(res, { ok: true, value: (await fn(args)) ?? null }); } catch (e) { return json(res, { ok: false, error: String(e) }); }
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
    base, token, state, calls, emit,
    close: () => new Promise((r) => { for (const w of [...waiters]) w(); server.close(r); server.closeAllConnections?.(); }),
  };
}
