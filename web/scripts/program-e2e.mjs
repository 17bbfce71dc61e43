// Drives the REAL program through its test bridge in Debian's Chromium: first start and the
// wizard, a second pool with the local account in it, a realtime rule made in the editor, a file
// dropped into the watched folder arriving in the "cloud" folder, and the SIGTERM shutdown.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-e2e.mjs PROGRAM
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { join, resolve } from "node:path";
import { check, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- the temp home, its data folder and the local "cloud" account -------------------------------
const run = await startProgram(program, {
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 }),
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

try {
  await step("the program starts and writes its bridge token", async () => {
    token = await run.ready();
    check(/^[0-9a-f]{64}$/.test(token), `token is not 32 bytes of hex: ${JSON.stringify(token)}`);
    const mode = statSync(join(data, "test-bridge-token")).mode & 0o777;
    check(mode === 0o600, `token file mode ${mode.toString(8)}`);
    check(!run.output.includes(token), "the token appears in the program's output");
  });

  browser = await openPage("program", { viewport: { width: 1200, height: 820 } });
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
}
if (counts.failed) {
  console.log("--- program output (last 60 lines) ---");
  console.log(run.tail());
}
console.log(`program e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
