// Drives the REAL program's Telegram bot against a fake Bot API on 127.0.0.1, its commands sent
// through the test bridge: a photo sent to the bot, "🤖 Analizar con IA" proposing the folder of
// a realtime rule whose target is a `local` account, "📁 Mover a carpeta" moving the photo there
// and the rule uploading it, same bytes, to the account's folder; then the settings panel's
// "▶️ Auto-inicio" button removing and writing the autostart entry.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-telegram-classify-e2e.mjs PROGRAM
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, resolve } from "node:path";
import { check, startProgram, stepper, until } from "./program-harness.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-telegram-classify-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
const BOT_TOKEN = `4242:${randomBytes(12).toString("hex")}`;
const USER = 55;
const { step, counts } = stepper();

// --- the fake Bot API: every call recorded, long polling, one file to fetch ----------------------
const botCalls = [];
const updates = [];
let nextUpdate = 500, nextMessage = 2000;
const waiting = new Set();
const files = new Map();  // file_id -> { path, bytes }
function wake() { for (const w of waiting) w(); waiting.clear(); }
function pushUpdate(update) { updates.push({ update_id: nextUpdate++, ...update }); wake(); }
function message(content) {
  return { message: { message_id: 1000 + nextUpdate, date: 1700000000, chat: { id: USER, type: "private" },
    from: { id: USER, is_bot: false, first_name: "Ana", username: "ana" }, ...content } };
}
function press(data, messageId) {
  return { callback_query: { id: `q${nextUpdate}`, from: { id: USER, is_bot: false, first_name: "Ana" },
    chat_instance: "ci", data, message: { message_id: messageId, date: 1700000000, chat: { id: USER, type: "private" } } } };
}
const readBody = (req) => new Promise((resolve) => {
  const parts = [];
  req.on("data", (d) => parts.push(d));
  req.on("end", () => resolve(Buffer.concat(parts)));
});
const bot = createServer(async (req, res) => {
  const body = await readBody(req);
  const send = (status, value) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  };
  const fileRoute = req.url.match(/^\/file\/bot([^/]+)\/(.+)$/);
  if (req.method === "GET" && fileRoute) {
    const file = [...files.values()].find((f) => f.path === fileRoute[2]);
    if (fileRoute[1] !== BOT_TOKEN || !file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(file.bytes.length) });
    res.end(file.bytes);
    return;
  }
  const route = req.url.match(/^\/bot([^/]+)\/(\w+)$/);
  if (req.method !== "POST" || !route || route[1] !== BOT_TOKEN) return send(404, { ok: false, description: "Not Found" });
  const method = route[2];
  let params = {};
  try { params = body.length && (req.headers["content-type"] ?? "").includes("json") ? JSON.parse(body) : {}; } catch {}
  botCalls.push({ method, params });
  const ok = (result) => send(200, { ok: true, result });
  switch (method) {
    case "getMe": return ok({ id: 999, is_bot: true, first_name: "Viraz Evozo", username: "viraz_bot" });
    case "getWebhookInfo": return ok({ url: "", pending_update_count: 0 });
    case "deleteWebhook": return ok(true);
    case "getUpdates": {
      const offset = params.offset ?? 0;
      while (updates.length && updates[0].update_id < offset) updates.shift();
      if (!updates.length) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, Math.min(params.timeout ?? 0, 2) * 1000);
          waiting.add(() => { clearTimeout(timer); resolve(); });
        });
      }
      return ok(updates.slice());
    }
    case "sendMessage":
      return ok({ message_id: nextMessage++, date: 1700000100, chat: { id: params.chat_id, type: "private" }, text: params.text });
    case "getFile": {
      const file = files.get(params.file_id);
      if (!file) return send(400, { ok: false, error_code: 400, description: "Bad Request: invalid file_id" });
      return ok({ file_id: params.file_id, file_unique_id: `u${params.file_id}`, file_size: file.bytes.length, file_path: file.path });
    }
    default: return ok(true);
  }
});
const botPort = await new Promise((resolve) => bot.listen(0, "127.0.0.1", () => resolve(bot.address().port)));
// The next call of `method` after those already seen whose text starts with `prefix`.
const seen = new Map();
async function botSent(method, prefix) {
  let found = null;
  await until(() => {
    const calls = botCalls.filter((c) => c.method === method);
    for (let i = seen.get(method) ?? 0; i < calls.length; i++) {
      if (String(calls[i].params.text ?? "").startsWith(prefix)) {
        seen.set(method, i + 1);
        found = calls[i].params;
        // sendMessage answers carry the ids the fake hands out in order.
        if (method === "sendMessage") found = { ...found, message_id: 2000 + i };
        return true;
      }
    }
    return false;
  }, () => `the bot sent no ${method} starting ${JSON.stringify(prefix)}; it sent: ${
    botCalls.filter((c) => c.method === method).map((c) => JSON.stringify(c.params.text)).join(" / ")}`);
  return found;
}
function buttonData(params, label) {
  for (const row of params.reply_markup?.inline_keyboard ?? [])
    for (const b of row) if (b.text.startsWith(label)) return b.callback_data;
  throw new Error(`no button ${JSON.stringify(label)} in ${JSON.stringify(params.reply_markup)}`);
}

// --- the program, the rule's folder and the local account's folder -------------------------------
const photo = randomBytes(40 * 1024);
const run = await startProgram(program, {
  urls: { TELEGRAM_API: `http://127.0.0.1:${botPort}` },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 }),
});
const { home, data, invoke } = run;
const fotos = join(home, "Fotos");
const cloud = join(home, "nube");
mkdirSync(fotos);
mkdirSync(cloud);
const autostart = join(home, ".config", "autostart", "veltrimak.desktop");

try {
  await step("the program starts and writes its bridge token", run.ready);

  await step("a realtime rule to the local account, the bot's token and user, start with the session, the bot started", async () => {
    await invoke("save_sync_rule", { rule: {
      id: "rule-fotos", name: "Fotos", source_path: fotos,
      targets: [{ id: "t1", remote_name: "local1", remote_path: cloud, protocol: "local", display_name: "local1", jbod_id: null }],
      sync_mode: "realtime", interval_minutes: null, cron_expression: null, strategy: "copy", filter_preset: "none",
      custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local" } });
    const settings = await invoke("get_settings");
    await invoke("save_settings", { settings: { ...settings, telegram_bot_token: BOT_TOKEN, telegram_allowed_ids: [USER], start_with_os: true } });
    check(existsSync(autostart), `save_settings wrote no ${autostart}`);
    check(await invoke("start_telegram_bot") === null, "start_telegram_bot answered something");
    await until(() => botCalls.some((c) => c.method === "getUpdates"), () => "the bot does not poll");
  });

  let moved = "";
  await step("a photo is classified into the rule's folder and moved there", async () => {
    files.set("ph1", { path: "photos/file_1.jpg", bytes: photo });
    pushUpdate(message({ photo: [{ file_id: "ph1", width: 90, height: 90 }] }));
    const received = await botSent("editMessageText", "🖼️ *Foto recibida*");
    const name = received.text.match(/`([^`]+)`/)?.[1] ?? "";
    check(/^foto_\d{8}_\d{6}\.jpg$/.test(name), `received name ${JSON.stringify(name)}`);
    pushUpdate(press(buttonData(received, "🤖 Analizar con IA"), received.message_id));
    const suggestion = await botSent("editMessageText", "🤖 *Sugerencia de la IA*");
    check(suggestion.text.includes(`📁 \`${fotos}\`\n🎯 Confianza: 69%`), `suggestion ${JSON.stringify(suggestion.text)}`);
    pushUpdate(press(buttonData(suggestion, "📁 Mover a carpeta"), received.message_id));
    const done = await botSent("editMessageText", "✅ *Archivo organizado*");
    check(done.text.includes(name), `done ${JSON.stringify(done.text)}`);
    moved = name;
    check(readFileSync(join(fotos, name)).equals(photo), "the photo in the rule's folder has other bytes");
    check(!existsSync(join(data, "inbox", name)), "the photo stayed in the inbox");
    const notices = botCalls.filter((c) => c.method === "answerCallbackQuery").map((c) => c.params.text);
    check(JSON.stringify(notices) === JSON.stringify(["🤖 Analizando archivo...", "📁 Moviendo archivo..."]),
      `notices ${JSON.stringify(notices)}`);
  });

  await step("the rule uploads the photo, same bytes, to the account's folder", async () => {
    check(moved !== "", "no photo was moved (previous step failed)");
    const arrived = join(cloud, moved);
    await until(() => existsSync(arrived) && readFileSync(arrived).equals(photo),
      () => `${arrived} ${existsSync(arrived) ? "has other bytes" : "is missing"}; the folder holds: ${readdirSync(cloud).join(", ")}`,
      60000, 250);
  });

  await step("the panel's start-with-session button removes and writes the autostart entry", async () => {
    pushUpdate(message({ text: "/settings" }));
    const panel = await botSent("sendMessage", "⚙️ *Configuración de Veltrimak*");
    pushUpdate(press(buttonData(panel, "▶️ Auto-inicio OFF"), panel.message_id));
    const off = await botSent("editMessageText", "⚙️ *Configuración de Veltrimak*");
    check(!existsSync(autostart), `${autostart} is still there`);
    check((await invoke("get_settings")).start_with_os === false, "start_with_os still on");
    pushUpdate(press(buttonData(off, "▶️ Auto-inicio ON"), panel.message_id));
    await botSent("editMessageText", "⚙️ *Configuración de Veltrimak*");
    check(existsSync(autostart), `${autostart} was not written again`);
    check(readFileSync(autostart, "utf8").includes(`Exec=`), "the entry has no Exec line");
    check((await invoke("get_settings")).start_with_os === true, "start_with_os still off");
  });

  await step("the bot token never reaches the program's output", async () => {
    check(!run.output.includes(BOT_TOKEN), "the bot token appears in the program's output");
  });
} finally {
  await run.stop();
  wake();
  bot.closeAllConnections?.();
  bot.close();
  if (counts.failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(run.tail());
  }
}

console.log(`program Telegram e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
