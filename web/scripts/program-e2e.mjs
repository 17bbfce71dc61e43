// Drives the REAL program through its test bridge in Debian's Chromium: first start and the
// wizard (offering only the providers Debian's rclone has), an update check whose manifest does
// not answer, a second pool with the local account in it, a realtime rule made in the editor, a
// file dropped into the watched folder arriving in the "cloud" folder, the dashboard while a
// WebDAV remote is down, refuses the file and takes it again, an FTP account on a closed port,
// the strategy labels, the language panel, a factory reset (which ends the start with the session)
// followed by a new rule, and the SIGTERM shutdown.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-e2e.mjs PROGRAM
import { execFileSync, spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { accepts, check, endRun, freePort, onlineProbe, sleep, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, skipWizard } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- the connectivity probe's address: it takes connections, so the program is online ------------
const probe = await onlineProbe();

// --- a WebDAV "cloud" that goes away and comes back, read-only or writable ----------------------
const davPort = await freePort();
const davRoot = mkdtempSync(join(tmpdir(), "vk-e2e-dav-"));
const dav = { child: null };
async function davUp(readOnly) {
  dav.child = spawn("rclone", ["serve", "webdav", davRoot, "--addr", `127.0.0.1:${davPort}`,
    ...(readOnly ? ["--read-only"] : [])], { stdio: "ignore" });
  await until(() => accepts(davPort), () => "rclone serve webdav did not start", 15000, 100);
}
async function davDown() {
  const child = dav.child;
  dav.child = null;
  if (!child || child.exitCode !== null) return;
  const gone = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await Promise.race([gone, sleep(10000)]);
}

// --- the temp home, its data folder and the "cloud" accounts: a local one and the WebDAV one -----
const ACCOUNTS = "[local1]\ntype = local\n";
const run = await startProgram(program, {
  env: { VELTRIMAK_PROBE_ADDR: probe.address },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"),
    `${ACCOUNTS}\n[dav]\ntype = webdav\nurl = http://127.0.0.1:${davPort}\nvendor = other\n`, { mode: 0o600 }),
});
const { data, base, port } = run;
const source = join(run.home, "Documentos");
const cloud = join(run.home, "nube");
mkdirSync(source);
mkdirSync(cloud);
const db = join(data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
/** A raw request, so the Host and Origin headers are exactly the ones given. */
function rawRequest(method, path, headers, body = "") {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } },
      (res) => { res.resume(); res.on("end", () => resolve(res.statusCode)); });
    req.on("error", reject);
    req.end(body);
  });
}

// Commands this build of the program does not carry yet (the README says so); any
// other missing command fails.
const NOT_BUILT_YET = new Set([
]);
let token = "";
let pool = "";
const dropped = { name: "informe-e2e.txt", content: `contenido ${randomBytes(12).toString("hex")}\n` };
// The page's alerts, each taken off by the step that expects it; any other fails the run.
const dialogs = [];

try {
  // Up until the dashboard's steps take it away, so the listings find it answering.
  await davUp(false);
  await step("the program starts and writes its bridge token", async () => {
    token = await run.ready();
    check(/^[0-9a-f]{64}$/.test(token), `token is not 32 bytes of hex: ${JSON.stringify(token)}`);
    const mode = statSync(join(data, "test-bridge-token")).mode & 0o777;
    check(mode === 0o600, `token file mode ${mode.toString(8)}`);
    check(!run.output.includes(token), "the token appears in the program's output");
  });

  browser = await openPage("program", { viewport: { width: 1200, height: 820 },
    onDialog: (d) => { dialogs.push(d.message()); return d.accept(); } });
  const { page, context } = browser;
  const shot = (name) => browser.shot(name);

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
    await page.click(".wizard[data-step=link] [data-action=skip]", { timeout: 15000 });
    // Debian's rclone has no MEGA backend: the wizard does not offer it.
    const offered = () => page.locator(".wizard[data-step=cloud] [data-provider]")
      .evaluateAll((els) => els.map((e) => e.dataset.provider).join(","));
    await until(async () => (await offered()) === "drive,onedrive,dropbox,pcloud",
      async () => `providers offered: ${await offered()}`);
    await page.click(".wizard[data-step=cloud] [data-action=skip]");
    await page.click(".wizard[data-step=folder] [data-action=continue]");
    await page.click(".wizard[data-step=done] [data-action=finish]");
    await page.locator(".wizard").waitFor({ state: "detached" });
    let value = "";
    await until(() => (value = sql("SELECT value FROM app_settings WHERE key='wizard_completed'")) === "true",
      () => `wizard_completed in the database: ${JSON.stringify(value)}`);
  });

  await step("an update check whose manifest does not answer says so, never that this is the latest version", async () => {
    const button = page.locator("[data-action=update]");
    // The check at start-up already failed: the button says why.
    await until(async () => ((await button.getAttribute("class")) ?? "").includes("update-failed"),
      async () => `update button: ${await button.getAttribute("class")} ${await button.getAttribute("title")}`);
    const title = await button.getAttribute("title");
    check(title === "The last update check failed: The update server cannot be reached. Check your connection. Click to check again.",
      `tooltip: ${title}`);
    await button.click();
    await until(() => dialogs.length > 0, () => "no alert after the manual check", 30000);
    const said = dialogs.shift();
    check(said === "The update server cannot be reached. Check your connection.", `alert: ${said}`);
    const stored = sql("SELECT value FROM app_settings WHERE key='desktop_update_last_error'");
    check(stored.startsWith("UPDATE_MANIFEST_UNREACHABLE"), `stored error: ${stored}`);
    await shot("05-update-check");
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
    await page.locator(`[data-jbod=${pool}] [data-remote=local1]`).waitFor({ timeout: 15000 });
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
    await page.getByText("✓ Rule saved!").waitFor({ timeout: 15000 });
    const card = page.locator(".rule-card").filter({ hasText: "Documentos e2e" });
    await card.waitFor({ timeout: 15000 });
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

  // --- a WebDAV remote that is down, then refuses the file, then takes it --------------------------
  const davSource = join(run.home, "Informes");
  const davFile = { name: "informe-dav.txt", content: `dav ${randomBytes(8).toString("hex")}\n` };
  const arrivedAtDav = join(davRoot, "Backup", davFile.name);
  const dashboard = {
    line: () => page.locator("[data-status]").getAttribute("data-status"),
    counts: async () => (await page.locator("[data-status-counts]").count()) ? page.locator("[data-status-counts]").textContent() : "",
    counter: (n) => page.locator(".counter").nth(n),
    failedRow: () => page.locator(".activity-item.mark-failed").filter({ hasText: davFile.name }),
  };

  await step("with its remote down, a new file waits, and the dashboard says so", async () => {
    mkdirSync(davSource);
    await run.invoke("add_to_jbod", { jbodId: "jbod_1", remoteName: "dav" });
    await run.invoke("save_sync_rule", { rule: {
      id: randomUUID(), name: "Informes e2e", source_path: davSource,
      targets: [{ id: randomUUID(), remote_name: "JBOD 1", remote_path: "Backup", protocol: "jbod", display_name: "JBOD 1", jbod_id: "jbod_1" }],
      sync_mode: "realtime", interval_minutes: 15, cron_expression: "", strategy: "copy", filter_preset: "default",
      custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local",
    } });
    await page.click("[data-nav=dashboard]");
    await page.locator("[data-status=all_synced]").waitFor({ timeout: 30000 });
    await davDown();
    writeFileSync(join(davSource, davFile.name), davFile.content);
    // Refused: the upload waits for its next attempt.
    await page.locator("[data-status=waiting]").waitFor({ timeout: 60000 });
    const counts = await dashboard.counts();
    check(counts === "1 waiting", `status counts: ${JSON.stringify(counts)}`);
    check((await dashboard.counter(1).locator(".counter-value").textContent()) === "1", "queued counter");
    await shot("06-dashboard-waiting");
  });

  await step("a refused upload shows as failed on the line, the counter and its row, with the reason", async () => {
    // Back, but read-only: the next attempt is refused for good.
    await davUp(true);
    await page.locator("[data-status=failed]").waitFor({ timeout: 90000 });
    const counts = await dashboard.counts();
    check(counts === "1 failed", `status counts: ${JSON.stringify(counts)}`);
    const errors = dashboard.counter(2);
    check((await errors.getAttribute("class")).includes("alarm"), "the error counter is not highlighted");
    check((await errors.locator(".counter-value").textContent()) === "1", "error counter");
    await dashboard.failedRow().waitFor({ timeout: 15000 });
    const reason = await dashboard.failedRow().locator("[data-reason]").textContent();
    const stored = sql(`SELECT error_message FROM transfer_history WHERE filename='${davFile.name}' AND status='failed'`);
    check(stored !== "" && reason === stored, `reason shown ${JSON.stringify(reason)}, stored ${JSON.stringify(stored)}`);
    await shot("07-dashboard-failed");
  });

  await step("once the file is sent the failure no longer counts, and its row keeps the reason", async () => {
    await davDown();
    await davUp(false);
    await page.click("[data-action=force]");
    await until(() => existsSync(arrivedAtDav) && readFileSync(arrivedAtDav, "utf8") === davFile.content,
      () => `${arrivedAtDav} did not arrive`, 60000, 500);
    await page.locator("[data-status=all_synced]").waitFor({ timeout: 30000 });
    check(await dashboard.counts() === "", `status counts: ${await dashboard.counts()}`);
    check((await dashboard.counter(2).locator(".counter-value").textContent()) === "0", "error counter");
    check(!(await dashboard.counter(2).getAttribute("class")).includes("alarm"), "the error counter is still highlighted");
    check(await dashboard.failedRow().locator("[data-reason]").count() === 1, "the failed row lost its reason");
    const rows = sql(`SELECT status FROM task_queue WHERE local_path='${join(davSource, davFile.name)}'`);
    check(rows === "failed", `the failed task row: ${JSON.stringify(rows)}`);
    const status = await run.invoke("get_app_status");
    check(status.recent_errors === 0 && status.all_synced === true, JSON.stringify(status));
    await shot("08-dashboard-sent");
  });

  await step("an FTP account on a closed port is saved, and the page says it does not answer; MEGA gets its own advice", async () => {
    let refused = "";
    try { await run.invoke("add_cloud_account", { provider: "mega" }); } catch (e) { refused = e.message; }
    check(refused.includes("El rclone instalado no incluye el proveedor 'mega'"), `mega: ${refused}`);
    const closed = await freePort();
    await page.click("[data-nav=cluster]");
    await page.click("[data-provider=ftp]");
    await page.fill("input[name=host]", "127.0.0.1");
    await page.fill("input[name=port]", String(closed));
    await page.fill("input[name=user]", "ana");
    await page.fill("input[name=pass]", "secreto-ftp");
    await page.locator(".modal").getByRole("button", { name: "Connect", exact: true }).click();
    const flash = page.locator(".flash-warn");
    await flash.waitFor({ timeout: 60000 });
    const text = await flash.textContent();
    check(text === "⚠ FTP was saved, but it does not answer: Problema de conexión. Se reintentará automáticamente.", `message: ${text}`);
    const conf = join(data, "rclone.conf");
    const saved = readFileSync(conf, "utf8");
    const section = /\[(ftp_[0-9a-f]{8})\]/.exec(saved)?.[1];
    check(section && saved.includes(`port = ${closed}`), `rclone.conf: ${saved}`);
    check(!saved.includes("secreto-ftp"), "the password is stored as typed");
    check((statSync(conf).mode & 0o777) === 0o600, `rclone.conf mode ${(statSync(conf).mode & 0o777).toString(8)}`);
    const line = page.locator(`.account[data-remote=${section}]`);
    await line.waitFor({ timeout: 60000 });
    check((await line.locator("[data-offline]").textContent()) === "Does not answer", "the offline account has no words");
    await shot("09-cluster-ftp");
  });

  await step("the strategies say that move and two-way upload as copy does", async () => {
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    const labels = await page.locator("select[name=strategy] option").evaluateAll((els) => Object.fromEntries(els.map((e) => [e.value, e.textContent])));
    check(labels.move === "Move: uploads as Copy does (local files stay)" && labels.bisync === "Two-way: uploads as Copy does (nothing comes down)",
      `labels: ${JSON.stringify(labels)}`);
    await page.getByText("Not applied yet: files are uploaded unencrypted.").waitFor();
    await shot("10-rule-strategies");
    await page.click("[data-action=back]");
  });

  await step("the language panel offers for use only what the page can load", async () => {
    const panel = async () => {
      await page.click("[data-nav=settings]");
      await page.click("[data-action=language]");
      await page.locator("[data-panel=languages] [data-lang=tr]").waitFor();
    };
    const actions = (code) => page.locator(`[data-lang=${code}] [data-action]`).evaluateAll((els) => els.map((e) => e.dataset.action).join(","));
    await panel();
    for (const code of ["zh", "ja", "ru", "ar", "hi", "ko", "nl", "pl", "tr"])
      check(await actions(code) === "translate", `${code}: ${await actions(code)}`);
    for (const code of ["es", "fr", "de", "pt", "it"])
      check((await actions(code)).startsWith("select"), `${code}: ${await actions(code)}`);
    await shot("11-languages");
    // A locale file makes Japanese usable.
    writeFileSync(join(data, "i18n", "ja.json"), JSON.stringify({ nav: { settings: "設定" } }));
    await page.click("[data-nav=dashboard]");
    await panel();
    await page.click("[data-lang=ja] [data-action=select]");
    await page.locator("[data-nav=settings]").getByText("設定").waitFor();
    await page.click("[data-action=language]");
    await page.click("[data-lang=en] [data-action=select]");
    await page.locator("[data-nav=settings]").getByText("Settings").waitFor();
  });

  await step("a factory reset leaves the default pool, and a new rule works without a restart", async () => {
    await page.click("[data-nav=settings]");
    // The program starts with the session before the reset, and not after it, as on a first day.
    const startSwitch = page.locator("[data-section=general] .switch input");
    const autostart = join(run.home, ".config", "autostart", "veltrimak.desktop");
    if (!(await startSwitch.isChecked())) await page.locator("[data-section=general] .switch").click();
    await page.click("[data-action=save-settings]");
    await page.getByText("✓ Settings saved").waitFor({ timeout: 15000 });
    check(existsSync(autostart), "no autostart entry before the reset");
    await page.click("[data-action=open-reset]");
    await page.fill("input[name=reset_confirm]", "RESET");
    await page.click("[data-action=hard-reset]");
    await page.locator(".wizard[data-step=welcome]").waitFor({ timeout: 30000 });
    check(sql("SELECT id || '|' || name FROM jbods") === "jbod_1|JBOD 1", `pools: ${sql("SELECT id FROM jbods")}`);
    check(!existsSync(autostart), "the reset left the autostart entry");
    check((await run.invoke("get_settings")).start_with_os === false, "start_with_os reads on after the reset");
    await skipWizard(page);
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=general]").waitFor();
    check(!(await startSwitch.isChecked()), "the switch shows on after the reset");
    check(!existsSync(autostart), "the first day's save put the autostart entry back");
    // The reset took rclone.conf: the account comes back as a new one would.
    writeFileSync(join(data, "rclone.conf"), ACCOUNTS, { mode: 0o600 });
    await page.click("[data-nav=cluster]");
    await page.locator("[data-section=pools] [data-action=create-jbod]").waitFor({ timeout: 30000 });
    await page.locator(".pool[data-jbod=jbod_1]").waitFor();
    await page.locator(".account[data-remote=local1] select").selectOption("jbod_1");
    await page.locator("[data-jbod=jbod_1] [data-remote=local1]").waitFor({ timeout: 30000 });
    const source2 = join(run.home, "Escritorio");
    const cloud2 = join(run.home, "nube2");
    mkdirSync(source2);
    mkdirSync(cloud2);
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.fill("input[name=name]", "Tras el reset");
    await page.fill("input[name=source_path]", source2);
    await page.check(".destinations [data-jbod=jbod_1] input[type=checkbox]");
    await page.fill(".destinations [data-jbod=jbod_1] .remote-path", cloud2);
    await page.click("[data-action=save]");
    await page.getByText("✓ Rule saved!").waitFor({ timeout: 15000 });
    writeFileSync(join(source2, "tras-reset.txt"), "de nuevo\n");
    await until(() => existsSync(join(cloud2, "tras-reset.txt")), () => `nothing arrived in ${cloud2}`, 60000, 500);
    await shot("12-after-reset");
  });

  await step("every command the page called exists in the program", async () => {
    const missing = await browser.missingCommands();
    const known = missing.filter((c) => NOT_BUILT_YET.has(c));
    if (known.length > 0) console.log(`     (not in this build yet: ${known.join(", ")})`);
    const unexpected = missing.filter((c) => !NOT_BUILT_YET.has(c));
    check(unexpected.length === 0, `the program has no command ${unexpected.join(", ")}`);
  });

  await step("the page logged no other errors", async () => {
    // A missing command is reported by the step above; its console line is not counted twice.
    const other = await browser.otherErrors();
    check(other.length === 0, other.join("\n"));
    check(dialogs.length === 0, `unexpected alerts: ${dialogs.join(" | ")}`);
  });

  await step("SIGTERM shuts the program down gracefully", async () => {
    check(!run.exited, `the program had already ended: ${JSON.stringify(run.exited)}`);
    await browser.close();
    browser = null;
    const result = await run.terminate(30000);
    check(result !== null, "the program did not end within 30 s of SIGTERM");
    check(run.output.includes("Graceful shutdown completado"), "no 'Graceful shutdown completado' line");
    check(result.code === 0, `exit ${JSON.stringify(result)}`);
    // The page load carried the token in its address: it must not reach the log either.
    check(!run.output.includes(token), "the token appears in the program's output");
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.message ?? e}`);
} finally {
  await browser?.close();
  await run.stop();
  await davDown();
  probe.close();
  rmSync(davRoot, { recursive: true, force: true });
}
endRun(counts, run, "program e2e");
