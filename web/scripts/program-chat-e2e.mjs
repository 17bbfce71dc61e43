// Drives the REAL program's assistant chat through its test bridge in Debian's Chromium, with a
// scripted fake OpenAI-compatible provider on 127.0.0.1 and two rule folders on disk: OpenAI
// configured in the AI view, a question answered, a proposed move confirmed and done on disk, a
// proposed delete cancelled, a new chat that archives the conversation, a cleared history, and a
// move onto names that exist refused under a sync rule, whose remote keeps every file.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-chat-e2e.mjs PROGRAM
import { execFileSync } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join, resolve } from "node:path";
import { check, endRun, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, pastWizard } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-chat-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- the fake OpenAI-compatible provider: each chat request takes the next scripted reply --------
const MODEL_ID = "gpt-4.1";
const script = [];
const completions = [];
function serve(handler) {
  const server = createServer(handler);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}
const openai = await serve((req, res) => {
  let body = "";
  req.on("data", (d) => { body += d; });
  req.on("end", () => {
    const answer = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "GET" && req.url === "/v1/models") {
      return answer(200, { object: "list", data: [{ id: "gpt-4o-mini" }, { id: MODEL_ID }] });
    }
    if (req.method === "POST" && req.url === "/v1/chat/completions") {
      let parsed = {};
      try { parsed = JSON.parse(body); } catch { /* recorded as it came */ }
      const prompt = parsed?.messages?.[0]?.content ?? "";
      const reply = script.shift();
      completions.push({ authorization: req.headers.authorization ?? "", model: parsed?.model, prompt, reply });
      if (reply === undefined) return answer(500, { error: { message: "no scripted reply left" } });
      return answer(200, {
        id: `chatcmpl-${completions.length}`, object: "chat.completion", model: MODEL_ID,
        choices: [{ index: 0, finish_reason: "stop", message: { role: "assistant", content: reply } }],
        usage: { prompt_tokens: 100, completion_tokens: 7, total_tokens: 107 },
      });
    }
    answer(404, { error: { message: "not here" } });
  });
});
const toolCall = (name, args) => `<tool_call>{"name": "${name}", "arguments": ${JSON.stringify(args)}}</tool_call>`;

// --- the program, with two rule folders beside its data folder ----------------------------------
const report = { name: "informe-e2e.txt", content: `informe ${randomBytes(12).toString("hex")}\n` };
const keep = { name: "borrador-e2e.txt", content: `borrador ${randomBytes(12).toString("hex")}\n` };
const run = await startProgram(program, {
  urls: { OPENAI_API: openai.url },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 }),
});
const documents = join(run.home, "Documentos");
const archive = join(run.home, "Archivo");
const cloud = join(run.home, "nube");
for (const d of [documents, archive, cloud]) mkdirSync(d);
writeFileSync(join(documents, report.name), report.content);
writeFileSync(join(documents, keep.name), keep.content);
const db = join(run.data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
const apiKey = `sk-e2e-${randomBytes(8).toString("hex")}`;
const invoke = (cmd, args) => run.invoke(cmd, args);
const rule = (name, source) => ({
  id: randomUUID(), name, source_path: source,
  targets: [{ id: randomUUID(), remote_name: "local1", remote_path: join(cloud, name), protocol: "local", display_name: "local1", jbod_id: null }],
  sync_mode: "manual", interval_minutes: 15, cron_expression: "", strategy: "sync", filter_preset: "default",
  custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local",
});

try {
  await step("the program starts and writes its bridge token", () => run.ready());
  if (counts.failed) throw new Error("the program did not start");
  browser = await openPage("chat");
  const { page, shot } = browser;
  const chatBody = page.locator(".chat-panel .chat-body");
  const lastAssistant = () => chatBody.locator(".chat-msg[data-role=assistant]").last();

  await step("past the wizard, two rules over real folders are stored", async () => {
    await pastWizard(page, run.base, run.token);
    await invoke("save_sync_rule", { rule: rule("Documentos", documents) });
    await invoke("save_sync_rule", { rule: rule("Archivo", archive) });
    const stored = sql("SELECT group_concat(source_path, '|') FROM (SELECT source_path FROM sync_rules WHERE enabled = 1 ORDER BY name)");
    check(stored === `${archive}|${documents}`, `stored rules: ${JSON.stringify(stored)}`);
  });

  await step("OpenAI is configured in the AI view: notice, key, model, saved", async () => {
    await page.click("[data-nav=ai]");
    await page.click("[data-provider=openai]", { timeout: 15000 });
    await page.click("[data-action=accept-notice]", { timeout: 15000 });
    await page.fill("input[name=api_key]", apiKey);
    await page.click("[data-action=save-key]");
    await page.locator("[data-key-state=stored]").waitFor({ timeout: 15000 });
    const picker = page.locator("select[name=cloud_model]");
    await until(async () => await picker.isEnabled(), () => "the model picker stayed disabled", 15000);
    await picker.selectOption(MODEL_ID);
    await page.click("[data-action=save-ai]");
    let config = {};
    await until(() => { config = JSON.parse(sql("SELECT value FROM app_settings WHERE key='ai_config'") || "{}"); return config.model_id === MODEL_ID; },
      () => `stored ai_config ${JSON.stringify(config)}`);
    check(config.provider === "openai", `stored ai_config ${JSON.stringify(config)}`);
    check(config.require_confirmation !== false, `confirmation is off: ${JSON.stringify(config)}`);
  });

  await step("the chat opens empty and names the provider and model", async () => {
    await page.click("[data-action=open-chat]");
    await page.locator(".chat-panel").waitFor();
    await page.locator(".chat-panel .chat-empty").waitFor();
    await until(async () => (await page.textContent("[data-chat-header]")) === `OpenAI · ${MODEL_ID}`,
      async () => `header ${JSON.stringify(await page.textContent("[data-chat-header]"))}`);
  });

  const question = "¿Qué carpetas tengo sincronizadas?";
  const answerText = "Sincronizas dos carpetas: Documentos y Archivo.";
  await step("a question gets the provider's scripted reply", async () => {
    script.push(answerText);
    await page.fill("input[name=chat_message]", question);
    await page.press("input[name=chat_message]", "Enter");
    await chatBody.locator(".chat-msg[data-role=user] .chat-text").filter({ hasText: question }).waitFor({ timeout: 15000 });
    await lastAssistant().locator(".chat-text").filter({ hasText: answerText }).waitFor({ timeout: 20000 });
    check(completions.length === 1, `${completions.length} chat requests to the provider`);
    const [asked] = completions;
    check(asked.authorization === `Bearer ${apiKey}` && asked.model === MODEL_ID,
      `request: ${JSON.stringify({ authorization: asked.authorization === `Bearer ${apiKey}`, model: asked.model })}`);
    check(asked.prompt.includes(question), "the prompt lacks the question");
    check(asked.prompt.includes("Active transfers: 0, Queued: 0, Total rules: 2, Online: yes, Paused: no"),
      "the prompt lacks the state line with the two rules");
    check(!run.output.includes(apiKey), "the key appears in the program's output");
    await shot("01-answer");
  });

  const source = join(documents, report.name);
  const moved = join(archive, report.name);
  const moveAsk = `Mueve ${report.name} a Archivo`;
  const moveReply = `Moveré ${report.name} a Archivo cuando pulses Sí.`;
  await step("a proposed move shows its confirm button and moves nothing yet", async () => {
    script.push(`Claro. ${toolCall("move_files", { source_paths: source, destination: archive })}`, moveReply);
    await page.fill("input[name=chat_message]", moveAsk);
    await page.press("input[name=chat_message]", "Enter");
    const bubble = lastAssistant();
    await bubble.locator(".chat-text").filter({ hasText: moveReply }).waitFor({ timeout: 20000 });
    const pending = bubble.locator(".chat-pending");
    await pending.waitFor();
    const names = await pending.locator(".chat-affected li").allTextContents();
    check(JSON.stringify(names) === JSON.stringify([`"${report.name}"`]), `affected files shown ${JSON.stringify(names)}`);
    check((await pending.locator("[data-action=confirm-action]").textContent())?.trim() === "Yes", "the confirm button is not 'Yes'");
    check(existsSync(source) && !existsSync(moved), "the file moved before the confirmation");
    check(completions.length === 3, `${completions.length} chat requests to the provider`);
    check(completions[2].prompt.includes("PENDING — NOT YET EXECUTED"), "the follow-up prompt does not say the action waits");
    await shot("02-proposed");
  });

  await step("confirming moves the file between the rule folders", async () => {
    const bubble = lastAssistant();
    await bubble.locator("[data-action=confirm-action]").click();
    await bubble.locator("[data-resolution=confirmed]").waitFor({ timeout: 15000 });
    await bubble.locator(".chat-text").filter({ hasText: `1 archivo(s) movido(s) a ${archive}` }).waitFor();
    check(!existsSync(source), "the file is still in Documentos");
    check(existsSync(moved) && readFileSync(moved, "utf8") === report.content, "the file did not arrive whole in Archivo");
    check(await bubble.locator("[data-action=confirm-action]").count() === 0, "the confirm button stayed");
    await shot("03-confirmed");
  });

  const draft = join(documents, keep.name);
  let cancelledId = "";
  await step("a proposed delete cancelled leaves the file and cannot be confirmed later", async () => {
    script.push(toolCall("delete_files", { paths: draft }), `Borraré ${keep.name} si pulsas Sí.`);
    await page.fill("input[name=chat_message]", `Borra ${keep.name}`);
    await page.press("input[name=chat_message]", "Enter");
    const bubble = lastAssistant();
    const pending = bubble.locator(".chat-pending");
    await pending.waitFor({ timeout: 20000 });
    cancelledId = (await pending.getAttribute("data-pending")) ?? "";
    await bubble.locator("[data-action=cancel-action]").click();
    await bubble.locator("[data-resolution=cancelled]").waitFor({ timeout: 15000 });
    check(existsSync(draft) && readFileSync(draft, "utf8") === keep.content, "the file changed after the cancel");
    let error = "";
    await invoke("ai_confirm_action", { actionId: cancelledId }).catch((e) => { error = e.message; });
    check(error === "ai_confirm_action: Acción no encontrada o ya expirada", `confirm after cancel: ${JSON.stringify(error)}`);
    check(existsSync(draft), "the file went after a late confirm");
  });

  let firstThread = "";
  await step("the stored conversation comes back when the chat opens again", async () => {
    const history = await invoke("get_ai_chat_history");
    firstThread = history.thread_id;
    const contents = history.entries.map((e) => `${e.role}: ${e.content}`);
    for (const want of [`user: ${question}`, `assistant: ${answerText}`, `user: ${moveAsk}`, `assistant: ${moveReply}`,
      `assistant: 1 archivo(s) movido(s) a ${archive}`, "assistant: Acción cancelada por el usuario."]) {
      check(contents.includes(want), `history lacks ${JSON.stringify(want)}: ${JSON.stringify(contents)}`);
    }
    await page.click("[data-action=close-chat]");
    await page.click("[data-action=open-chat]");
    await chatBody.locator(".chat-msg .chat-text").filter({ hasText: answerText }).waitFor({ timeout: 15000 });
    await chatBody.locator(".chat-msg .chat-text").filter({ hasText: "Acción cancelada por el usuario." }).waitFor();
  });

  let secondThread = "";
  await step("a new chat empties the list, archives the old conversation and ends its proposals", async () => {
    script.push(toolCall("copy_files", { source_paths: draft, destination: archive }), `Copiaré ${keep.name} si pulsas Sí.`);
    await page.fill("input[name=chat_message]", `Copia ${keep.name} a Archivo`);
    await page.press("input[name=chat_message]", "Enter");
    const pending = lastAssistant().locator(".chat-pending");
    await pending.waitFor({ timeout: 20000 });
    const proposed = (await pending.getAttribute("data-pending")) ?? "";
    const before = Number(sql(`SELECT count(*) FROM assistant_entries WHERE thread_id='${firstThread}'`));
    check(before > 0, "the first thread has no stored entries");
    await page.click("[data-action=new-chat]");
    await page.locator(".chat-panel .chat-empty").waitFor({ timeout: 15000 });
    check(await chatBody.locator(".chat-msg").count() === 0, "messages stayed after a new chat");
    const history = await invoke("get_ai_chat_history");
    secondThread = history.thread_id;
    check(secondThread && secondThread !== firstThread, `thread after the new chat: ${secondThread} (was ${firstThread})`);
    check(history.entries.length === 0, `the new thread has ${history.entries.length} entries`);
    check(sql(`SELECT archived FROM assistant_threads WHERE thread_id='${firstThread}'`) === "1", "the old thread is not archived");
    const kept = Number(sql(`SELECT count(*) FROM assistant_entries WHERE thread_id='${firstThread}'`));
    check(kept === before, `the archived thread kept ${kept} of ${before} entries`);
    let error = "";
    await invoke("ai_confirm_action", { actionId: proposed }).catch((e) => { error = e.message; });
    check(error === "ai_confirm_action: Acción no encontrada o ya expirada", `confirm after a new chat: ${JSON.stringify(error)}`);
    check(!existsSync(join(archive, keep.name)), "the copy was made after a new chat");
    await shot("04-new-chat");
  });

  await step("clearing the history empties the active thread", async () => {
    const hello = "Hola otra vez";
    script.push("Hola, ¿en qué te ayudo?");
    await page.fill("input[name=chat_message]", hello);
    await page.press("input[name=chat_message]", "Enter");
    await lastAssistant().locator(".chat-text").filter({ hasText: "Hola, ¿en qué te ayudo?" }).waitFor({ timeout: 20000 });
    check(Number(sql(`SELECT count(*) FROM assistant_entries WHERE thread_id='${secondThread}'`)) > 0, "the new thread stored nothing");
    await page.click("[data-action=clear-chat]");
    await page.locator(".chat-panel .chat-empty").waitFor({ timeout: 15000 });
    const history = await invoke("get_ai_chat_history");
    check(history.thread_id === secondThread, `thread after clearing: ${history.thread_id} (was ${secondThread})`);
    check(history.entries.length === 0, `${history.entries.length} entries after clearing`);
    check(sql(`SELECT count(*) FROM assistant_entries WHERE thread_id='${secondThread}'`) === "0", "entries stayed in the database");
    await page.click("[data-action=close-chat]");
    await page.click("[data-action=open-chat]");
    await page.locator(".chat-panel .chat-empty").waitFor({ timeout: 15000 });
    await shot("05-cleared");
  });

  await step("a move onto names that exist keeps every file, here and at the remote of a sync rule", async () => {
    const docs = join(run.home, "Docs");
    const files = {
      "importante.txt": "keep me", "Proyectos/importante.txt": "destino existente",
      "a/b/factura_002.txt": "de a/b", "Archivo 2024/factura_002.txt": "de 2024", "nuevo.txt": "nuevo",
    };
    for (const [name, content] of Object.entries(files)) {
      mkdirSync(join(docs, name, ".."), { recursive: true });
      writeFileSync(join(docs, name), content);
    }
    const remote = join(cloud, "Docs");
    const remoteHolds = (expected) => Object.entries(expected).every(([name, content]) =>
      content === null ? !existsSync(join(remote, name)) : existsSync(join(remote, name)) && readFileSync(join(remote, name), "utf8") === content);
    await invoke("save_sync_rule", { rule: { ...rule("Docs", docs), sync_mode: "realtime", interval_minutes: null, cron_expression: null } });
    await until(() => remoteHolds(files), () => `the first copy of Docs did not reach ${remote}`, 60000, 250);

    const sources = ["importante.txt", "a/b/factura_002.txt", "Archivo 2024/factura_002.txt", "nuevo.txt"].map((n) => join(docs, n));
    const destination = join(docs, "Proyectos");
    const reply = "Moveré los cuatro archivos a Proyectos cuando pulses Sí.";
    script.push(toolCall("move_files", { source_paths: sources.join(", "), destination }), reply);
    await page.fill("input[name=chat_message]", "Mueve esos archivos a Proyectos");
    await page.press("input[name=chat_message]", "Enter");
    const bubble = lastAssistant();
    await bubble.locator(".chat-text").filter({ hasText: reply }).waitFor({ timeout: 20000 });
    const names = await bubble.locator(".chat-affected li").allTextContents();
    check(JSON.stringify(names) === JSON.stringify(['"importante.txt"', '"factura_002.txt"', '"factura_002.txt"', '"nuevo.txt"']),
      `affected files shown ${JSON.stringify(names)}`);
    await shot("06-proposed-in-quotes");
    await bubble.locator("[data-action=confirm-action]").click();
    await bubble.locator("[data-resolution=confirmed]").waitFor({ timeout: 15000 });
    const outcome = `2 movido(s), 2 error(es): ${sources[0]}: ya existe en el destino;  ${sources[2]}: ya existe en el destino`;
    await bubble.locator(".chat-text").filter({ hasText: outcome }).waitFor();

    const local = {
      "importante.txt": "keep me", "Proyectos/importante.txt": "destino existente", "Archivo 2024/factura_002.txt": "de 2024",
      "Proyectos/factura_002.txt": "de a/b", "Proyectos/nuevo.txt": "nuevo", "a/b/factura_002.txt": null, "nuevo.txt": null,
    };
    for (const [name, content] of Object.entries(local)) {
      const path = join(docs, name);
      check(content === null ? !existsSync(path) : existsSync(path) && readFileSync(path, "utf8") === content,
        `${path} ${existsSync(path) ? `holds ${JSON.stringify(readFileSync(path, "utf8"))}` : "is missing"}`);
    }
    // The moved files' removals reach the remote with those of anything else the move touched.
    await until(() => remoteHolds(local), () => `the remote holds ${JSON.stringify(readdirSync(remote, { recursive: true }))}`, 60000, 250);
    await shot("07-nothing-replaced");
  });

  await step("every command the page called exists and the page logged no errors", async () => {
    check(script.length === 0, `scripted replies left unused: ${script.length}`);
    await browser.checkErrors();
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.message ?? e}`);
} finally {
  await browser?.close();
  await run.stop();
  openai.server.close();
}
endRun(counts, run, "program chat e2e");
