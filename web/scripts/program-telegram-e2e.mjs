// Drives the REAL program's Telegram bot against a fake Bot API and a fake OpenAI-compatible
// provider on 127.0.0.1, its commands sent through the test bridge: an approved user's document
// lands in the inbox; asked in the chat to file it, the provider proposes `move_files` into the
// folder of a realtime rule whose target is a `local` account, which the bot shows as its
// confirmation message; "✅ Confirmar" moves the file and the rule uploads it, same bytes; a
// stranger's flood gets one access reply and keeps no approved /status waiting.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-telegram-e2e.mjs PROGRAM
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, resolve } from "node:path";
import { buttonData, startFakeBotApi } from "./fake-bot-api.mjs";
import { check, startProgram, stepper, until } from "./program-harness.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-telegram-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
const BOT_TOKEN = `4242:${randomBytes(12).toString("hex")}`;
const USER = 55;
const { step, counts } = stepper();
const api = await startFakeBotApi(BOT_TOKEN, { user: USER });

// --- the fake provider: the turn's first prompt gets `firstReply`, the follow-up a fixed text ------
let firstReply = "Hola.";
const prompts = [];
const provider = createServer((req, res) => {
  const parts = [];
  req.on("data", (d) => parts.push(d));
  req.on("end", () => {
    let prompt = "";
    try { prompt = JSON.parse(Buffer.concat(parts)).messages?.[0]?.content ?? ""; } catch {}
    prompts.push(prompt);
    const text = prompt.includes("<|im_start|>tool\n") ? "Lo muevo a Documentos cuando pulses Confirmar." : firstReply;
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ choices: [{ message: { content: text } }], usage: { completion_tokens: 3 } }));
  });
});
const providerPort = await new Promise((r) => provider.listen(0, "127.0.0.1", () => r(provider.address().port)));

// --- the program, the rule's folder and the local account's folder --------------------------------
const document = randomBytes(24 * 1024);
const run = await startProgram(program, {
  urls: { TELEGRAM_API: api.url, OPENAI_API: `http://127.0.0.1:${providerPort}` },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 }),
});
const { home, data, invoke } = run;
const docs = join(home, "Documentos");
const cloud = join(home, "nube");
mkdirSync(docs);
mkdirSync(cloud);
const inboxFile = join(data, "inbox", "informe.pdf");

try {
  await step("the program starts and writes its bridge token", run.ready);

  await step("a realtime rule to the local account, the provider, the bot's token and user, the bot started", async () => {
    await invoke("save_sync_rule", { rule: {
      id: "rule-docs", name: "Documentos", source_path: docs,
      targets: [{ id: "t1", remote_name: "local1", remote_path: cloud, protocol: "local", display_name: "local1", jbod_id: null }],
      sync_mode: "realtime", interval_minutes: null, cron_expression: null, strategy: "copy", filter_preset: "none",
      custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local" } });
    await invoke("save_ai_config", { config: { provider: "openai", cloud_privacy_acknowledged: true } });
    await invoke("save_ai_provider_api_key", { provider: "openai", apiKey: "sk-e2e" });
    const settings = await invoke("get_settings");
    await invoke("save_settings", { settings: { ...settings, telegram_bot_token: BOT_TOKEN, telegram_allowed_ids: [USER] } });
    const started = await invoke("start_telegram_bot");
    check(started?.state === "running" && started.username === "viraz_bot", `start_telegram_bot answered ${JSON.stringify(started)}`);
    await until(() => api.calls.some((c) => c.method === "getUpdates"), () => "the bot does not poll");
  });

  await step("the user's document lands in the inbox", async () => {
    api.addFile("doc1", "documents/file_1.pdf", document);
    api.pushUpdate(api.message({ document: { file_id: "doc1", file_name: "informe.pdf" } }));
    const received = await api.sent("editMessageText", "📥 *Archivo recibido*");
    check(received.text.includes("`informe.pdf`"), `received ${JSON.stringify(received.text)}`);
    check(existsSync(inboxFile) && readFileSync(inboxFile).equals(document), "the inbox holds no such document");
  });

  let moved = false;
  await step("asked to file it, the bot shows the proposed move and its confirmation moves it", async () => {
    const call = { name: "move_files", arguments: { source_paths: inboxFile, destination: docs } };
    firstReply = `<tool_call>${JSON.stringify(call)}</tool_call>`;
    api.pushUpdate(api.message({ text: "guarda informe.pdf en Documentos" }));
    const proposal = await api.sent("sendMessage", "⚠️ **La IA solicita confirmación**");
    check(proposal.parse_mode === "Markdown", `parse mode ${proposal.parse_mode}`);
    check(proposal.text.includes(`Move 1 file(s) to ${docs.replaceAll("_", "\\_")}`), `proposal ${JSON.stringify(proposal.text)}`);
    check(api.calls.some((c) => c.method === "sendChatAction" && c.params.action === "typing"), "no typing action");
    check(prompts[0]?.includes("la confirmación está activa (ACTIVA)"), "the prompt does not carry the inbox context");
    check(existsSync(inboxFile), "the document moved before the confirmation");
    api.pushUpdate(api.press(buttonData(proposal, "✅ Confirmar"), proposal.message_id));
    const done = await api.sent("editMessageText", "✅ Acción ejecutada:");
    check(done.text === `✅ Acción ejecutada:\n1 archivo(s) movido(s) a ${docs}`, `done ${JSON.stringify(done.text)}`);
    check(readFileSync(join(docs, "informe.pdf")).equals(document), "the rule's folder holds other bytes");
    check(!existsSync(inboxFile), "the document stayed in the inbox");
    moved = true;
  });

  await step("the rule uploads the document, same bytes, to the account's folder", async () => {
    check(moved, "nothing was moved (previous step failed)");
    const arrived = join(cloud, "informe.pdf");
    await until(() => existsSync(arrived) && readFileSync(arrived).equals(document),
      () => `${arrived} ${existsSync(arrived) ? "has other bytes" : "is missing"}; the folder holds: ${readdirSync(cloud).join(", ")}`,
      60000, 250);
  });

  await step("a stranger's flood of 1000 messages gets one access reply and delays no /status", async () => {
    const stranger = { id: 66, is_bot: false, first_name: "Eve", username: "eve" };
    for (let i = 0; i < 1000; i++)
      api.pushUpdate({ message: { message_id: 5000 + i, date: 1700000000, chat: { id: 66, type: "private" },
        from: stranger, text: `hola ${i}` } });
    const asked = Date.now();
    api.pushUpdate(api.message({ text: "/status" }));
    await until(() => api.calls.some((c) => c.method === "sendMessage" && c.params.chat_id === USER &&
      String(c.params.text).startsWith("📊")), () => "the approved /status was not answered", 2000, 20);
    const waited = Date.now() - asked;
    await until(() => run.output.includes("usuario no autorizado 66 insiste"), () => "no warning for the flood");
    await api.sent("sendMessage", "⏳ Solicitud de acceso enviada al PC.");
    const replies = api.calls.filter((c) => c.method === "sendMessage" && c.params.chat_id === 66).length;
    check(replies === 1, `${replies} access replies to the stranger (the /status took ${waited} ms)`);
  });

  await step("the bot token never reaches the program's output", async () => {
    check(!run.output.includes(BOT_TOKEN), "the bot token appears in the program's output");
  });
} finally {
  await run.stop();
  api.close();
  provider.closeAllConnections?.();
  provider.close();
  if (counts.failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(run.tail());
  }
}

console.log(`program Telegram chat e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
