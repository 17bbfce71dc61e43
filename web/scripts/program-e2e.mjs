// Drives the REAL program through its test bridge in Debian's Chromium: first start and the
// wizard, a second pool with the local account in it, a realtime rule made in the editor, a file
// dropped into the watched folder arriving in the "cloud" folder, and the SIGTERM shutdown.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-e2e.mjs PROGRAM
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const program = process.argv[2];
if (!program || !existsSync(program)) {
  console.error(`usage: node program-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const artifacts = join(web, "test-artifacts");
mkdirSync(artifacts, { recursive: true });
for (const f of readdirSync(artifacts)) if (f.startsWith("program-")) rmSync(join(artifacts, f));
const CHROMIUM = process.env.VELTRIMAK_CHROMIUM ?? "/usr/bin/chromium";
// Every outside address the program knows, sent to a closed local port.
const CLOSED = "http://127.0.0.1:9";
const OUTSIDE_URLS = ["UPDATE_MANIFEST", "GOOGLE_TOKEN", "DRIVE_API", "GRAPH_API", "DROPBOX_API",
  "OPENAI_API", "DEEPSEEK_API", "GOOGLE_AI_API", "MODEL_HOST", "TELEGRAM_API"];

let passed = 0, failed = 0;
let page = null;
async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    await page?.screenshot({ path: join(artifacts, `program-failed-${failed}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(e?.message ?? e).split("\n").slice(0, 8).join("\n     ")}`);
  }
}
function check(cond, text) { if (!cond) throw new Error(text); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
/** Polls an async or plain condition until it holds or the time is up. */
async function until(cond, text, ms = 10000, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > end) throw new Error(text());
    await sleep(every);
  }
}
/** A raw request, so the Host and Origin headers are exactly the ones given. */
function rawRequest(method, path, headers, body = "") {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } },
      (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
    req.on("error", reject);
    req.end(body);
  });
}
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// --- the temp home, its data folder and the local "cloud" account -------------------------------
const home = mkdtempSync(join(tmpdir(), "vk-e2e-home-"));
const data = join(home, ".config", "Veltrimak");
mkdirSync(data, { recursive: true, mode: 0o700 });
chmodSync(data, 0o700);
writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 });
const source = join(home, "Documentos");
const cloud = join(home, "nube");
mkdirSync(source);
mkdirSync(cloud);
const db = join(data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();

const port = await freePort();
const base = `http://127.0.0.1:${port}`;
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
  VELTRIMAK_TEST_BRIDGE: `127.0.0.1:${port}`,
  VELTRIMAK_PROBE_ADDR: "127.0.0.1:9",
});
for (const name of OUTSIDE_URLS) env[`VELTRIMAK_${name}_URL`] = CLOSED;
env.VELTRIMAK_UPDATE_MANIFEST_URL = `${CLOSED}/latest.json`;

let output = "";
const child = spawn(program, [], { env, cwd: home, stdio: ["ignore", "pipe", "pipe"] });
child.stdout.on("data", (d) => { output += d; });
child.stderr.on("data", (d) => { output += d; });
let exited = null;
const exit = new Promise((resolve) => child.on("exit", (code, signal) => { exited = { code, signal }; resolve(exited); }));
child.on("error", (e) => { output += `\n[spawn error] ${e.message}\n`; exited ??= { error: e.message }; });

let context = null;
const profile = mkdtempSync(join(tmpdir(), "vk-e2e-chromium-"));
const pageErrors = [];
// Commands this build of the program does not carry yet (the README says so); any
// other missing command fails.
const NOT_BUILT_YET = new Set([
]);
// Commands the page called that the program answered with "Command <name> not found".
const missingCommands = new Set();
const watchedReplies = [];
let token = "";
let pool = "";
const dropped = { name: "informe-e2e.txt", content: `contenido ${randomBytes(12).toString("hex")}\n` };

try {
  await step("the program starts and writes its bridge token", async () => {
    await until(() => output.includes("=== Veltrimak operativo ===") || exited,
      () => "no '=== Veltrimak operativo ===' line within 60 s", 60000);
    check(!exited, `the program ended at start: ${JSON.stringify(exited)}`);
    const file = join(data, "test-bridge-token");
    await until(() => existsSync(file), () => "no test-bridge-token file", 5000);
    token = readFileSync(file, "utf8").trim();
    check(/^[0-9a-f]{64}$/.test(token), `token is not 32 bytes of hex: ${JSON.stringify(token)}`);
    const mode = statSync(file).mode & 0o777;
    check(mode === 0o600, `token file mode ${mode.toString(8)}`);
    check(!output.includes(token), "the token appears in the program's output");
  });

  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1200, height: 820 },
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
  const shot = (name) => page.screenshot({ path: join(artifacts, `program-${name}.png`) });

  await step("requests without the token are refused", async () => {
    const plain = await fetch(`${base}/index.html`);
    check(plain.status === 401, `page load: status ${plain.status}`);
    const wrong = await fetch(`${base}/index.html?token=${"0".repeat(64)}`);
    check(wrong.status === 401, `wrong token: status ${wrong.status}`);
    const call = await fetch(`${base}/ipc/invoke`, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "get_settings", args: {} }) });
    check(call.status === 401, `command: status ${call.status}`);
  });

  await step("the bridge refuses another host or origin even with the token", async () => {
    const body = JSON.stringify({ cmd: "get_settings", args: {} });
    const auth = { Authorization: `Bearer ${token}`, "Content-Type": "application/json" };
    const own = `127.0.0.1:${port}`;
    const cases = [
      ["own host, no origin", { Host: own }, 200],
      ["own host and origin", { Host: own, Origin: `http://${own}` }, 200],
      ["another host", { Host: `localhost:${port}` }, 403],
      ["another origin", { Host: own, Origin: "http://evil.example" }, 403],
      ["origin with another port", { Host: own, Origin: `http://127.0.0.1:${port + 1}` }, 403],
    ];
    for (const [name, headers, want] of cases) {
      const got = await rawRequest("POST", "/ipc/invoke", { ...auth, ...headers }, body);
      check(got === want, `${name}: status ${got}, expected ${want}`);
    }
  });

  await step("first start shows the wizard", async () => {
    await page.goto(`${base}/index.html?token=${token}`);
    await page.locator(".wizard[data-step=welcome]").waitFor({ timeout: 15000 });
    check(!page.url().includes("token="), `token still in ${page.url()}`);
    const cookie = (await context.cookies(base)).find((c) => c.name === "vk_token");
    check(cookie?.value === token && cookie.httpOnly && cookie.sameSite === "Strict" && cookie.path === "/",
      `cookie ${JSON.stringify(cookie)}`);
    await shot("01-wizard");
  });

  await step("the wizard shows the real rclone and, when ended, stores wizard_completed", async () => {
    await page.click("[data-action=start]");
    const version = page.locator(".wizard[data-step=rclone] code");
    await version.waitFor({ timeout: 15000 });
    const text = await version.textContent();
    check(/^rclone v1\.\d+/.test(text ?? ""), `rclone version shown: ${JSON.stringify(text)}`);
    await page.click(".wizard[data-step=link] [data-action=skip]", { timeout: 10000 });
    await page.click(".wizard[data-step=cloud] [data-action=skip]");
    await page.click(".wizard[data-step=folder] [data-action=continue]");
    await page.click(".wizard[data-step=done] [data-action=finish]");
    await page.locator(".wizard").waitFor({ state: "detached" });
    let value = "";
    await until(() => (value = sql("SELECT value FROM app_settings WHERE key='wizard_completed'")) === "true",
      () => `wizard_completed in the database: ${JSON.stringify(value)}`);
  });

  await step("the cluster view shows the default pool and the account; a new pool takes it", async () => {
    await page.click("[data-nav=cluster]");
    await page.locator(".pool[data-jbod=jbod_1]").waitFor();
    const account = page.locator(".account[data-remote=local1]");
    await account.waitFor();
    check(await page.locator("[data-jbod] [data-remote=local1]").count() === 0, "local1 is in a pool before it was assigned");
    await page.click("[data-action=create-jbod]");
    await until(async () => await page.locator(".pool[data-jbod]").count() === 2, () => "the new pool did not appear");
    const ids = await page.locator(".pool[data-jbod]").evaluateAll((els) => els.map((e) => e.dataset.jbod));
    pool = ids.find((id) => id !== "jbod_1") ?? "";
    check(pool !== "", `pool ids ${JSON.stringify(ids)}`);
    check(sql(`SELECT count(*) FROM jbods WHERE id='${pool}'`) === "1", `pool ${pool} not in the database`);
    await account.locator("select").selectOption(pool);
    await page.locator(`[data-jbod=${pool}] [data-remote=local1]`).waitFor({ timeout: 10000 });
    check(await page.locator(".pool[data-jbod=jbod_1] [data-remote=local1]").count() === 0, "local1 also shown in jbod_1");
    const member = sql("SELECT jbod_id FROM jbod_members WHERE remote_name='local1'");
    check(member === pool, `local1's pool in the database: ${JSON.stringify(member)}`);
    await shot("02-cluster");
  });

  await step("a realtime rule made in the editor is stored and listed", async () => {
    check(pool !== "", "no pool holds local1 (previous step failed)");
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.fill("input[name=name]", "Documentos e2e");
    await page.fill("input[name=source_path]", source);
    await page.check(`.destinations [data-jbod=${pool}] input[type=checkbox]`);
    await page.fill(`.destinations [data-jbod=${pool}] .remote-path`, cloud);
    check((await page.getAttribute("[data-mode=realtime]", "class") ?? "").includes("active"), "realtime is not the mode");
    await page.click("[data-action=save]");
    await page.getByText("✓ Rule saved!").waitFor({ timeout: 10000 });
    const card = page.locator(".rule-card").filter({ hasText: "Documentos e2e" });
    await card.waitFor({ timeout: 10000 });
    check((await card.textContent()).includes(source), "the card does not show the source folder");
    const row = sql("SELECT source_path || '|' || sync_mode || '|' || enabled FROM sync_rules WHERE name='Documentos e2e'");
    check(row === `${source}|realtime|1`, `stored rule: ${JSON.stringify(row)}`);
    const targets = JSON.parse(sql("SELECT targets FROM sync_rules WHERE name='Documentos e2e'"));
    check(targets.length === 1 && targets[0].jbod_id === pool && targets[0].remote_path === cloud,
      `stored targets: ${JSON.stringify(targets)}`);
    await shot("03-rules");
  });

  await step("a file dropped into the folder shows on the dashboard and arrives in the cloud folder", async () => {
    await page.click("[data-nav=dashboard]");
    await page.locator("[data-status]").waitFor();
    writeFileSync(join(source, dropped.name), dropped.content);
    // The dashboard asks for the history every 3 s by itself.
    await page.locator(".activity-item .filename").filter({ hasText: dropped.name })
      .waitFor({ timeout: 60000 });
    const arrived = join(cloud, dropped.name);
    await until(() => existsSync(arrived) && readFileSync(arrived, "utf8") === dropped.content,
      () => `${arrived} ${existsSync(arrived) ? "has other content" : "is missing"}; cloud folder: ${readdirSync(cloud).join(", ")}`,
      60000, 500);
    await page.locator(".activity-item.mark-completed .filename").filter({ hasText: dropped.name })
      .waitFor({ timeout: 15000 });
    const row = sql(`SELECT status || '|' || size_bytes || '|' || target_name FROM transfer_history WHERE filename='${dropped.name}'`);
    check(row === `completed|${Buffer.byteLength(dropped.content)}|local1`, `history rows: ${JSON.stringify(row)}`);
    const strays = readdirSync(cloud).filter((f) => f !== dropped.name);
    check(strays.length === 0, `other files in the cloud folder: ${strays.join(", ")}`);
    await shot("04-dashboard");
  });

  await step("every command the page called exists in the program", async () => {
    await Promise.all(watchedReplies);
    const known = [...missingCommands].filter((c) => NOT_BUILT_YET.has(c));
    if (known.length > 0) console.log(`     (not in this build yet: ${known.join(", ")})`);
    const unexpected = [...missingCommands].filter((c) => !NOT_BUILT_YET.has(c));
    check(unexpected.length === 0, `the program has no command ${unexpected.join(", ")}`);
  });

  await step("the page logged no other errors", async () => {
    // A missing command is reported by the step above; its console line is not counted twice.
    const other = pageErrors.filter((e) => ![...missingCommands].some((c) => e.endsWith(`Command ${c} not found`)));
    check(other.length === 0, other.join("\n"));
  });

  await step("SIGTERM shuts the program down gracefully", async () => {
    check(!exited, `the program had already ended: ${JSON.stringify(exited)}`);
    await context.close().catch(() => {});
    context = null;
    child.kill("SIGTERM");
    const result = await Promise.race([exit, sleep(30000).then(() => null)]);
    check(result !== null, "the program did not end within 30 s of SIGTERM");
    check(output.includes("Graceful shutdown completado"), "no 'Graceful shutdown completado' line");
    check(result.code === 0, `exit ${JSON.stringify(result)}`);
    // The page load carried the token in its address: it must not reach the log either.
    check(!output.includes(token), "the token appears in the program's output");
  });
} finally {
  await context?.close().catch(() => {});
  if (!exited) {
    child.kill("SIGKILL");
    await Promise.race([exit, sleep(5000)]);
  }
  if (failed) {
    console.log("--- program output (last 60 lines) ---");
    console.log(output.trimEnd().split("\n").slice(-60).join("\n"));
  }
  rmSync(profile, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

console.log(`program e2e: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
