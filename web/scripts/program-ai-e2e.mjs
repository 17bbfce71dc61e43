// Drives the REAL program's AI settings view through its test bridge in Debian's Chromium, with a
// fake model host and a fake OpenAI-compatible provider on 127.0.0.1: the catalog listed, a
// download that shows its progress and is cancelled while the host sends nothing, a second one
// that ends installed, then OpenAI chosen, its notice accepted, a key saved, the provider's models
// in the picker and the configuration saved; then a factory reset, whose texts name the cloud
// accounts it deletes, after which the AI view shows the default configuration.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-ai-e2e.mjs PROGRAM
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { check, endRun, sendJson, serve, sleep, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, pastWizard, skipWizard } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-ai-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- the fake model host: a trickle that falls silent, then a whole file ---------------------------
const MODEL = "Qwen3-1.7B-Q4_K_M";
const MODEL_PATH = `/unsloth/Qwen3-1.7B-GGUF/resolve/main/${MODEL}.gguf`;
const modelFile = randomBytes(300 * 1024);
let modelRequests = 0;
let trickleDone = false;
const silent = [];
const host = await serve((req, res) => {
  if (req.url !== MODEL_PATH) { res.writeHead(404); res.end(); return; }
  if (++modelRequests === 1) {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(8 * 1024 * 1024) });
    let sent = 0;
    const tick = setInterval(() => {
      res.write(Buffer.alloc(64 * 1024, 7));
      if (++sent === 16) { clearInterval(tick); trickleDone = true; }
    }, 100);
    silent.push({ res, tick });
    return;
  }
  res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(modelFile.length) });
  res.end(modelFile);
});

// --- the fake OpenAI-compatible provider ----------------------------------------------------------
const providerSeen = [];
const openai = await serve((req, res) => {
  providerSeen.push({ method: req.method, url: req.url, authorization: req.headers.authorization ?? "" });
  if (req.method === "GET" && req.url === "/v1/models") {
    return sendJson(res, 200, { object: "list", data: [{ id: "gpt-4.1" }, { id: "whisper-1" }, { id: "gpt-4o-mini" }, { id: "gpt-4o-2024-08-06" }] });
  }
  sendJson(res, 404, { error: { message: "not here" } });
});

// --- the temp home and the program ---------------------------------------------------------------
const run = await startProgram(program, {
  urls: { MODEL_HOST: host.url, OPENAI_API: openai.url },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "", { mode: 0o600 }),
});
const models = join(run.data, "models");
const db = join(run.data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
const apiKey = `sk-e2e-${randomBytes(8).toString("hex")}`;
const downloading = join(models, `${MODEL}.gguf.downloading`);
const installed = join(models, `${MODEL}.gguf`);

try {
  let token = "";
  await step("the program starts and writes its bridge token", async () => {
    token = await run.ready();
  });

  browser = await openPage("ai");
  const { page } = browser;
  const shot = (name) => browser.shot(name);

  await step("past the wizard, the AI view lists the catalog", async () => {
    await pastWizard(page, run.base, token);
    await page.click("[data-nav=ai]");
    await page.locator(".catalog-item").first().waitFor({ timeout: 15000 });
    const ids = await page.locator(".catalog-item").evaluateAll((els) => els.map((e) => e.dataset.model));
    check(JSON.stringify(ids) === JSON.stringify(["Qwen3-1.7B-Q4_K_M", "Qwen3-4B-Q4_K_M", "Qwen3-8B-Q4_K_M"]),
      `catalog rows ${JSON.stringify(ids)}`);
    await page.locator(".ai-status[data-engine=NotInstalled]").waitFor();
    await shot("01-catalog");
  });

  await step("a download shows its progress and a cancel ends it while the host is silent", async () => {
    await page.click(`.catalog-item[data-model="${MODEL}"] [data-action=download]`);
    const pct = page.locator(".download-pct");
    await pct.waitFor({ timeout: 15000 });
    await until(async () => parseFloat(await pct.textContent().catch(() => "0")) > 0,
      async () => `progress shown: ${await pct.textContent().catch(() => "none")}`, 15000);
    await until(() => trickleDone, () => "the host did not finish its trickle", 15000);
    await sleep(1500);  // the host now sends nothing
    check(existsSync(downloading), "no temp file while downloading");
    await shot("02-downloading");
    const begun = Date.now();
    await page.click("[data-action=cancel-download]");
    await page.locator(".ai-status[data-engine=NotInstalled]").waitFor({ timeout: 15000 });
    check(Date.now() - begun < 5000, `the cancel took ${Date.now() - begun} ms`);
    await until(() => !existsSync(downloading), () => "the temp file stayed after the cancel", 15000);
    check(!existsSync(installed), "a model file appeared after the cancel");
    check(run.output.includes("Descarga cancelada por el usuario"), "no cancel line in the log");
  });

  await step("a second download ends installed", async () => {
    await page.click(`.catalog-item[data-model="${MODEL}"] [data-action=download]`);
    await until(() => existsSync(installed), () => "the model file did not arrive", 15000);
    check(readFileSync(installed).equals(modelFile), "the model file differs from the host's");
    check(!existsSync(downloading), "the temp file stayed");
    // Installed, and the working model now; the configuration in force (the default model,
    // not installed) is what the state tells until the working one is saved.
    await page.locator(`.catalog-item[data-model="${MODEL}"] .badge-on`).waitFor({ timeout: 15000 });
    await page.locator(".ai-status[data-engine=NotInstalled]").waitFor({ timeout: 15000 });
    await page.click("[data-action=save-ai]");
    await page.locator(".ai-status[data-engine=Ready]").waitFor({ timeout: 15000 });
    check(modelRequests === 2, `${modelRequests} requests to the host`);
    await shot("03-installed");
  });

  await step("OpenAI with the notice accepted, a saved key, the provider's models and a saved configuration", async () => {
    await page.click("[data-provider=openai]");
    await page.click("[data-action=accept-notice]", { timeout: 15000 });
    await page.locator("[data-key-state=missing]").waitFor();
    await page.fill("input[name=api_key]", apiKey);
    await page.click("[data-action=save-key]");
    await page.locator("[data-key-state=stored]").waitFor({ timeout: 15000 });
    const picker = page.locator("select[name=cloud_model]");
    await until(async () => await picker.isEnabled(), () => "the model picker stayed disabled", 15000);
    const options = await picker.locator("option").evaluateAll((els) => els.map((e) => e.value));
    check(JSON.stringify(options) === JSON.stringify(["gpt-4o-mini", "gpt-4.1"]), `picker options ${JSON.stringify(options)}`);
    await picker.selectOption("gpt-4.1");
    await page.click("[data-action=save-ai]");
    await page.locator(".ai-status[data-engine=Ready]").waitFor({ timeout: 15000 });
    let config = {};
    await until(() => { config = JSON.parse(sql("SELECT value FROM app_settings WHERE key='ai_config'") || "{}"); return config.model_id === "gpt-4.1"; },
      () => `stored ai_config ${JSON.stringify(config)}`);
    check(config.provider === "openai" && config.cloud_privacy_acknowledged === true, `stored ai_config ${JSON.stringify(config)}`);
    const stored = sql("SELECT value FROM app_settings WHERE key='ai_openai_api_key'");
    check(stored.startsWith("ENC:") && !stored.includes(apiKey), `the key is not stored encrypted: ${stored.slice(0, 12)}…`);
    const lists = providerSeen.filter((r) => r.url === "/v1/models");
    check(lists.length > 0 && lists.every((r) => r.authorization === `Bearer ${apiKey}`),
      `model-list requests ${JSON.stringify(lists.map((r) => r.authorization === `Bearer ${apiKey}`))}`);
    check(!run.output.includes(apiKey), "the key appears in the program's output");
    await shot("04-openai");
  });

  await step("a factory reset says it deletes the cloud accounts and leaves the AI view at its default", async () => {
    await page.click("[data-nav=settings]");
    const line = await page.locator("[data-section=danger] p.muted").textContent();
    check(/cloud account with its saved passwords/.test(line), `the Settings line: ${line}`);
    await page.click("[data-action=open-reset]");
    const warning = await page.locator("[role=dialog] .error-line").textContent();
    check(/cloud accounts and their saved passwords are deleted/.test(warning), `the dialog: ${warning}`);
    await shot("05-reset-dialog");
    await page.fill("input[name=reset_confirm]", "RESET");
    await page.click("[data-action=hard-reset]");
    await page.locator(".wizard[data-step=welcome]").waitFor({ timeout: 30000 });
    check(sql("SELECT COUNT(*) FROM app_settings WHERE key = 'ai_config'") === "0", "ai_config survived the reset");
    await skipWizard(page);
    await page.click("[data-nav=ai]");
    // The default: the local provider and its default model, which is not installed here.
    await page.locator(".ai-status[data-engine=NotInstalled]").waitFor({ timeout: 15000 });
    await page.locator("[data-provider=local].active").waitFor();
    const title = await page.locator(".ai-status-title").textContent();
    check(title.startsWith("On this computer · ") && !/gpt|OpenAI/.test(title), `the AI view shows ${title}`);
    const status = await run.invoke("get_ai_status");
    check(status.config.provider === "local" && status.config.model_id === "Qwen3-4B-Q4_K_M",
      `get_ai_status config ${JSON.stringify(status.config)}`);
    await shot("06-after-reset");
  });

  await step("every command the page called exists and the page logged no errors", () => browser.checkErrors());
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.message ?? e}`);
} finally {
  await browser?.close();
  await run.stop();
  for (const { res, tick } of silent) { clearInterval(tick); res.destroy(); }
  host.server.close();
  openai.server.close();
}
endRun(counts, run, "program AI e2e");
