// Drives the REAL program's Telegram bot against a fake Bot API on 127.0.0.1, its commands sent
// through the test bridge: a photo sent to the bot, "🤖 Analizar con IA" proposing the folder of
// a realtime rule whose target is a `local` account, "📁 Mover a carpeta" moving the photo there
// and the rule uploading it, same bytes, to the account's folder; then the settings panel's
// "▶️ Auto-inicio" button removing and writing the autostart entry.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-telegram-classify-e2e.mjs PROGRAM
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { buttonData, startFakeBotApi } from "./fake-bot-api.mjs";
import { check, startProgram, stepper, until } from "./program-harness.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-telegram-classify-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
const BOT_TOKEN = `4242:${randomBytes(12).toString("hex")}`;
const USER = 55;
const { step, counts } = stepper();

// --- the fake Bot API ----------------------------------------------------------------------------
const api = await startFakeBotApi(BOT_TOKEN, { user: USER });
const { calls: botCalls, pushUpdate, message, press } = api;
const botSent = (method, prefix) => api.sent(method, prefix);

// --- the program, the rule's folder and the local account's folder -------------------------------
const photo = randomBytes(40 * 1024);
const run = await startProgram(program, {
  urls: { TELEGRAM_API: api.url },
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
    const started = await invoke("start_telegram_bot");
    check(started?.state === "running" && started.username === "viraz_bot", `start_telegram_bot answered ${JSON.stringify(started)}`);
    await until(() => botCalls.some((c) => c.method === "getUpdates"), () => "the bot does not poll");
  });

  let moved = "";
  await step("a photo is classified into the rule's folder and moved there", async () => {
    api.addFile("ph1", "photos/file_1.jpg", photo);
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
  api.close();
  if (counts.failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(run.tail());
  }
}

console.log(`program Telegram e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
