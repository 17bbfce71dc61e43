// Drives the REAL program's AI settings view through its test bridge in Debian's Chromium, with a
// fake model host and a fake OpenAI-compatible provider on 127.0.0.1: the catalog listed, a
// download that shows its progress and is cancelled while the host sends nothing, a second one
// that ends installed, then OpenAI chosen, its notice accepted, a key saved, the provider's models
// in the picker and the configuration saved.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-ai-e2e.mjs PROGRAM
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const program = process.argv[2];
if (!program || !existsSync(program)) {
  console.error(`usage: node program-ai-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const artifacts = join(web, "test-artifacts");
mkdirSync(artifacts, { recursive: true });
for (const f of readdirSync(artifacts)) if (f.startsWith("ai-")) rmSync(join(artifacts, f));
const CHROMIUM = process.env.VELTRIMAK_CHROMIUM ?? "/usr/bin/chromium";
const CLOSED = "http://127.0.0.1:9";
// Outside addresses this run does not stand in for.
const CLOSED_URLS = ["UPDATE_MANIFEST", "GOOGLE_TOKEN", "DRIVE_API", "GRAPH_API", "DROPBOX_API",
  "DEEPSEEK_API", "GOOGLE_AI_API"];

let passed = 0, failed = 0;
let page = null;
async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    await page?.screenshot({ path: join(artifacts, `ai-failed-${failed}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(e?.message ?? e).split("\n").slice(0, 8).join("\n     ")}`);
  }
}
function check(cond, text) { if (!cond) throw new Error(text); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(cond, text, ms = 15000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(text());
    await sleep(every);
  }
}
/** A loopback HTTP server on a free port; resolves to its base address. */
function serve(handler) {
  const server = createHttpServer(handler);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, url: `http://127.0.0.1:${server.address().port}` })));
}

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
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ object: "list", data: [{ id: "gpt-4.1" }, { id: "whisper-1" }, { id: "gpt-4o-mini" }, { id: "gpt-4o-2024-08-06" }] }));
    return;
  }
  res.writeHead(404, { "Content-Type": "application/json" });
  res.end(JSON.stringify({ error: { message: "not here" } }));
});

// --- the temp home and the program ---------------------------------------------------------------
const home = mkdtempSync(join(tmpdir(), "vk-ai-e2e-home-"));
const data = join(home, ".config", "Veltrimak");
mkdirSync(data, { recursive: true, mode: 0o700 });
chmodSync(data, 0o700);
writeFileSync(join(data, "rclone.conf"), "", { mode: 0o600 });
const models = join(data, "models");
const db = join(data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();

const bridgePort = await new Promise((resolve) => {
  const s = createHttpServer();
  s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const base = `http://127.0.0.1:${bridgePort}`;
const env = Object.fromEntries(Object.entries(process.env)
  .filter(([k]) => !k.startsWith("VELTRIMAK_") && !k.startsWith("RCLONE_") && k !== "APPDATA"));
Object.assign(env, {
  HOME: home,
  XDG_CONFIG_HOME: join(home, ".config"),
  XDG_DATA_HOME: join(home, ".local", "share"),
  XDG_CACHE_HOME: join(home, ".cache"),
  NO_COLOR: "1",
  NO_AT_BRIDGE: "1",
  GTK_USE_PORTAL: "0",
  VELTRIMAK_TEST_BRIDGE: `127.0.0.1:${bridgePort}`,
  VELTRIMAK_PROBE_ADDR: "127.0.0.1:9",
  VELTRIMAK_MODEL_HOST_URL: host.url,
  VELTRIMAK_OPENAI_API_URL: openai.url,
});
for (const name of CLOSED_URLS) env[`VELTRIMAK_${name}_URL`] = CLOSED;
env.VELTRIMAK_UPDATE_MANIFEST_URL = `${CLOSED}/latest.json`;

let output = "";
const child = spawn(program, [], { env, cwd: home, stdio: ["ignore", "pipe", "pipe"] });
child.stdout.on("data", (d) => { output += d; });
child.stderr.on("data", (d) => { output += d; });
let exited = null;
const exit = new Promise((resolve) => child.on("exit", (code, signal) => { exited = { code, signal }; resolve(exited); }));
child.on("error", (e) => { output += `\n[spawn error] ${e.message}\n`; exited ??= { error: e.message }; });

let context = null;
const profile = mkdtempSync(join(tmpdir(), "vk-ai-e2e-chromium-"));
const pageErrors = [];
const missingCommands = new Set();
const watchedReplies = [];
const apiKey = `sk-e2e-${randomBytes(8).toString("hex")}`;
const downloading = join(models, `${MODEL}.gguf.downloading`);
const installed = join(models, `${MODEL}.gguf`);

try {
  let token = "";
  await step("the program starts and writes its bridge token", async () => {
    await until(() => output.includes("=== Veltrimak operativo ===") || exited,
      () => "no '=== Veltrimak operativo ===' line within 60 s", 60000);
    check(!exited, `the program ended at start: ${JSON.stringify(exited)}`);
    const file = join(data, "test-bridge-token");
    await until(() => existsSync(file), () => "no test-bridge-token file", 5000);
    token = readFileSync(file, "utf8").trim();
  });

  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1200, height: 900 },
    locale: "en-US",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  page = context.pages()[0] ?? await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(`console: ${m.text()}`); });
  page.on("response", (res) => {
    if (!res.url().endsWith("/ipc/invoke")) return;
    watchedReplies.push(res.json().then((reply) => {
      const cmd = res.request().postDataJSON()?.cmd;
      if (reply?.ok === false && reply.error === `Command ${cmd} not found`) missingCommands.add(cmd);
    }).catch(() => {}));
  });
  page.on("dialog", (d) => { pageErrors.push(`unexpected dialog: ${d.message()}`); d.dismiss(); });
  const shot = (name) => page.screenshot({ path: join(artifacts, `ai-${name}.png`) });

  await step("past the wizard, the AI view lists the catalog", async () => {
    await page.goto(`${base}/index.html?token=${token}`);
    await page.click(".wizard[data-step=welcome] [data-action=start]", { timeout: 15000 });
    await page.click(".wizard[data-step=link] [data-action=skip]", { timeout: 15000 });
    await page.click(".wizard[data-step=cloud] [data-action=skip]");
    await page.click(".wizard[data-step=folder] [data-action=continue]");
    await page.click(".wizard[data-step=done] [data-action=finish]");
    await page.locator(".wizard").waitFor({ state: "detached" });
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
    await pct.waitFor({ timeout: 10000 });
    await until(async () => parseFloat(await pct.textContent().catch(() => "0")) > 0,
      async () => `progress shown: ${await pct.textContent().catch(() => "none")}`, 10000);
    await until(() => trickleDone, () => "the host did not finish its trickle", 10000);
    await sleep(1500);  // the host now sends nothing
    check(existsSync(downloading), "no temp file while downloading");
    await shot("02-downloading");
    const begun = Date.now();
    await page.click("[data-action=cancel-download]");
    await page.locator(".ai-status[data-engine=NotInstalled]").waitFor({ timeout: 10000 });
    check(Date.now() - begun < 5000, `the cancel took ${Date.now() - begun} ms`);
    await until(() => !existsSync(downloading), () => "the temp file stayed after the cancel", 5000);
    check(!existsSync(installed), "a model file appeared after the cancel");
    check(output.includes("Descarga cancelada por el usuario"), "no cancel line in the log");
  });

  await step("a second download ends installed", async () => {
    await page.click(`.catalog-item[data-model="${MODEL}"] [data-action=download]`);
    await until(() => existsSync(installed), () => "the model file did not arrive", 15000);
    check(readFileSync(installed).equals(modelFile), "the model file differs from the host's");
    check(!existsSync(downloading), "the temp file stayed");
    // Installed, and the working model now.
    await page.locator(`.catalog-item[data-model="${MODEL}"] .badge-on`).waitFor({ timeout: 10000 });
    await page.locator(".ai-status[data-engine=Ready]").waitFor({ timeout: 10000 });
    check(modelRequests === 2, `${modelRequests} requests to the host`);
    await shot("03-installed");
  });

  await step("OpenAI with the notice accepted, a saved key, the provider's models and a saved configuration", async () => {
    await page.click("[data-provider=openai]");
    await page.click("[data-action=accept-notice]", { timeout: 10000 });
    await page.locator("[data-key-state=missing]").waitFor();
    await page.fill("input[name=api_key]", apiKey);
    await page.click("[data-action=save-key]");
    await page.locator("[data-key-state=stored]").waitFor({ timeout: 10000 });
    const picker = page.locator("select[name=cloud_model]");
    await until(async () => await picker.isEnabled(), () => "the model picker stayed disabled", 10000);
    const options = await picker.locator("option").evaluateAll((els) => els.map((e) => e.value));
    check(JSON.stringify(options) === JSON.stringify(["gpt-4o-mini", "gpt-4.1"]), `picker options ${JSON.stringify(options)}`);
    await picker.selectOption("gpt-4.1");
    await page.click("[data-action=save-ai]");
    await page.locator(".ai-status[data-engine=Ready]").waitFor({ timeout: 10000 });
    let config = {};
    await until(() => { config = JSON.parse(sql("SELECT value FROM app_settings WHERE key='ai_config'") || "{}"); return config.model_id === "gpt-4.1"; },
      () => `stored ai_config ${JSON.stringify(config)}`);
    check(config.provider === "openai" && config.cloud_privacy_acknowledged === true, `stored ai_config ${JSON.stringify(config)}`);
    const stored = sql("SELECT value FROM app_settings WHERE key='ai_openai_api_key'");
    check(stored.startsWith("ENC:") && !stored.includes(apiKey), `the key is not stored encrypted: ${stored.slice(0, 12)}…`);
    const lists = providerSeen.filter((r) => r.url === "/v1/models");
    check(lists.length > 0 && lists.every((r) => r.authorization === `Bearer ${apiKey}`),
      `model-list requests ${JSON.stringify(lists.map((r) => r.authorization === `Bearer ${apiKey}`))}`);
    check(!output.includes(apiKey), "the key appears in the program's output");
    await shot("04-openai");
  });

  await step("every command the page called exists and the page logged no errors", async () => {
    await Promise.all(watchedReplies);
    check(missingCommands.size === 0, `the program has no command ${[...missingCommands].join(", ")}`);
    const other = pageErrors.filter((e) => ![...missingCommands].some((c) => e.endsWith(`Command ${c} not found`)));
    check(other.length === 0, other.join("\n"));
  });
} finally {
  await context?.close().catch(() => {});
  if (!exited) {
    child.kill("SIGTERM");
    await Promise.race([exit, sleep(20000)]);
  }
  if (!exited) {
    child.kill("SIGKILL");
    await Promise.race([exit, sleep(5000)]);
  }
  for (const { res, tick } of silent) { clearInterval(tick); res.destroy(); }
  host.server.close();
  openai.server.close();
  if (failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(output.trimEnd().split("\n").slice(-60).join("\n"));
  }
  rmSync(profile, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

console.log(`program AI e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
