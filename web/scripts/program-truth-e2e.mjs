// Drives the REAL program through its test bridge in Debian's Chromium, for what the page says is
// so: a rule that fails beside an interval rule's runs, its two failures one error that stays in
// "Recent activity" however many runs follow, a pool emptied of its accounts and a file written,
// the failures opened from the error counter; a WebDAV account whose server tells no space; a new
// rule on a folder that does not exist, and a stored rule whose folder went away switched off and
// on and watched once the folder is back; a sync rule switched off while most of its files are
// removed, its card saying their removals were not mirrored; the inbox refusing malformed tokens
// in its own words, with the Bot API on a closed port, then answering, then refusing the token.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-truth-e2e.mjs PROGRAM
import { execFileSync, spawn } from "node:child_process";
import { randomBytes, randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeBotApi } from "./fake-bot-api.mjs";
import { accepts, check, endRun, freePort, onlineProbe, programFromArgs, sleep, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, pastWizard } from "./program-page.mjs";

const program = programFromArgs("program-truth-e2e.mjs");
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// The connectivity probe's address takes connections: the program is online.
const probe = await onlineProbe();

// --- a read-only WebDAV "cloud": it refuses every upload and tells no space ----------------------
const davPort = await freePort();
const davRoot = mkdtempSync(join(tmpdir(), "vk-truth-dav-"));
const dav = spawn("rclone", ["serve", "webdav", davRoot, "--addr", `127.0.0.1:${davPort}`, "--read-only"], { stdio: "ignore" });
await until(() => accepts(davPort), () => "rclone serve webdav did not start", 15000);

// --- the Bot API: nothing listens on its port until the fake takes it ----------------------------
const botPort = await freePort();
const BOT_TOKEN = `4242:${randomBytes(12).toString("hex")}`;
let bot = null;

const run = await startProgram(program, {
  urls: { TELEGRAM_API: `http://127.0.0.1:${botPort}` },
  env: { VELTRIMAK_PROBE_ADDR: probe.address },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"),
    "[local1]\ntype = local\n\n[local2]\ntype = local\n\n" +
    `[dav]\ntype = webdav\nurl = http://127.0.0.1:${davPort}\nvendor = other\n`, { mode: 0o600 }),
});
const { home, data, invoke } = run;
const db = join(data, "veltrimak.db");
const sql = (query) => execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trim();
const folder = (name) => { const p = join(home, name); mkdirSync(p, { recursive: true }); return p; };
const fotos = folder("Fotos"), informes = folder("Informes"), escritorio = folder("Escritorio");
const nube = folder("nube");
const rule = (name, source, jbod, remotePath, mode = "realtime") => ({
  id: randomUUID(), name, source_path: source,
  targets: [{ id: randomUUID(), remote_name: jbod.name, remote_path: remotePath, protocol: "jbod", display_name: jbod.name, jbod_id: jbod.id }],
  sync_mode: mode, interval_minutes: mode === "interval" ? 1 : null, cron_expression: null, strategy: "copy",
  filter_preset: "default", custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local",
});
const status = () => invoke("get_app_status");
const history = () => invoke("get_transfer_history");

try {
  let token = "";
  await step("the program starts and writes its bridge token", async () => { token = await run.ready(); });

  browser = await openPage("truth", { viewport: { width: 1100, height: 750 } });
  const { page } = browser;
  const shot = (name) => browser.shot(name);
  await pastWizard(page, run.base, token);

  // Three pools: the interval rule's on a local account, the failing rule's on the read-only
  // server, and one whose only account is taken out later.
  const pools = {};
  await step("pools for the rules", async () => {
    for (const [key, member] of [["fotos", "local1"], ["dav", "dav"], ["empty", "local2"]]) {
      pools[key] = await invoke("create_jbod");
      await invoke("add_to_jbod", { jbodId: pools[key].id, remoteName: member });
    }
  });

  await step("a WebDAV account whose server tells no space shows it unknown, and the total leaves it out", async () => {
    await page.click("[data-nav=cluster]");
    const line = page.locator(".account[data-remote=dav]");
    await line.locator("[data-space-unknown]").waitFor({ timeout: 60000 });
    check(await line.locator("[data-space-unknown]").textContent() === "Space unknown", "no 'Space unknown' on the line");
    check(await line.locator("[data-offline]").count() === 0, "the answering server is shown as not answering");
    check(!(await line.textContent()).includes("0 GB / 0 GB"), `the line: ${await line.textContent()}`);
    const partial = await page.locator("[data-total-partial]").textContent();
    check(partial === "Not counted: 1 account(s) whose space is unknown.", `total: ${partial}`);
    const figures = await page.locator(".space-figures").textContent();
    check(!figures.includes("Free: 0 GB"), `figures: ${figures}`);
    const listed = (await invoke("get_cluster_info")).find((a) => a.remote_name === "dav");
    check(listed.connected === true && listed.space_unsupported === true, JSON.stringify(listed));
    await shot("01-space-unknown");
  });

  // What the read-only server refused: the file, or the copy of its folder.
  const refused = { name: "", path: "" };
  await step("a rule on the read-only server fails; failing again it is still one error", async () => {
    writeFileSync(join(informes, "informe.txt"), "no entra\n");
    await invoke("save_sync_rule", { rule: rule("Fotos", fotos, pools.fotos, nube, "interval") });
    const informesRule = rule("Informes", informes, pools.dav, "/Informes");
    await invoke("save_sync_rule", { rule: informesRule });
    await until(async () => (await status()).recent_errors === 1, async () => `status ${JSON.stringify(await status())}`, 60000, 300);
    const failedRows = () => Number(sql(`SELECT count(*) FROM task_queue WHERE status='failed' AND rule_id='${informesRule.id}'`));
    const before = failedRows();
    await page.click("[data-nav=dashboard]");
    await page.click("[data-action=force]");
    await until(() => failedRows() > before, () => `still ${failedRows()} failed rows of the rule`, 60000, 300);
    const s = await status();
    check(s.recent_errors === 1, `errors after a second failure: ${JSON.stringify(s)}`);
    const listed = await invoke("get_sync_failures");
    check(listed.length === 1, JSON.stringify(listed));
    const [only] = listed;
    check(only.failures === failedRows() && only.failures >= 2 && only.rule_name === "Informes", JSON.stringify(only));
    Object.assign(refused, { name: only.filename, path: only.local_path });
    await page.locator("[data-status=failed]").waitFor({ timeout: 15000 });
    check(await page.locator("[data-status-counts]").textContent() === "1 failed", "status counts");
  });

  await step("however many runs of the interval rule follow, the failure stays in Recent activity", async () => {
    const off = (await invoke("get_sync_rules")).find((r) => r.name === "Informes");
    await invoke("save_sync_rule", { rule: { ...off, enabled: false } });
    for (let i = 0; i < 11; i++) {
      const before = (await history()).length;
      writeFileSync(join(fotos, `foto-${i}.jpg`), randomBytes(2048));
      await invoke("force_sync_now");
      await until(async () => (await history()).length > before, () => `run ${i} left no history row`, 30000, 200);
    }
    const newest = (await history()).slice(0, 10);
    check(newest.every((h) => h.status === "completed"), `newest rows: ${newest.map((h) => h.status).join(",")}`);
    const row = page.locator(".activity-item[data-failure]").filter({ hasText: refused.name });
    await row.waitFor({ timeout: 15000 });
    const reason = await row.locator("[data-reason]").textContent();
    const stored = sql(`SELECT last_error FROM task_queue WHERE status='failed' AND local_path='${refused.path}' ORDER BY rowid DESC LIMIT 1`);
    check(reason === stored && reason !== "", `reason shown ${JSON.stringify(reason)}, stored ${JSON.stringify(stored)}`);
    check(await page.locator(".activity-item.mark-failed").filter({ hasText: refused.name }).count() === 1,
      "the failure is shown more than once");
    const completedShown = () => page.locator(".activity-item.mark-completed").count();
    await until(async () => (await completedShown()) === 10,
      async () => `ten newest runs: ${await completedShown()} shown`, 15000, 300);
    await shot("02-recent-activity");
  });

  const lost = { name: "sin-sitio.txt", path: join(escritorio, "sin-sitio.txt") };
  await step("a pool emptied of its accounts: a file written is one more error, and its line names the file", async () => {
    writeFileSync(join(escritorio, "primero.txt"), "con miembro\n");
    const saved = rule("Escritorio", escritorio, pools.empty, "/Escritorio");
    await invoke("save_sync_rule", { rule: saved });
    // Its first copy went to the account; then the account leaves the pool.
    await until(() => sql(`SELECT count(*) FROM task_queue WHERE rule_id='${saved.id}' AND status='completed'`) !== "0",
      () => "the rule's first copy did not complete", 30000, 300);
    await invoke("remove_from_jbod", { jbodId: pools.empty.id, remoteName: "local2" });
    writeFileSync(lost.path, "sin miembro\n");
    await until(async () => (await status()).recent_errors === 2, async () => `status ${JSON.stringify(await status())}`, 30000, 300);
    const line = `JBOD resolver falló para '${pools.empty.id}': JBOD '${pools.empty.id}' no tiene miembros asignados; sin subir: '${lost.path}'`;
    check(run.output.includes(line), `no line naming the file: ${run.tail(20)}`);
    check(sql(`SELECT count(*) FROM transfer_history WHERE local_path='${lost.path}'`) === "0", "it has a history row");
  });

  await step("the error counter opens exactly the failures it counts", async () => {
    await page.click("[data-nav=dashboard]");
    const counter = page.locator("[data-action=show-failures]");
    await until(async () => (await counter.locator(".counter-value").textContent()) === "2", async () => `counter ${await counter.textContent()}`);
    await counter.click();
    const rows = page.locator("[data-failures] tbody tr");
    await rows.first().waitFor();
    const shown = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)));
    const listed = await invoke("get_sync_failures");
    check(shown.length === listed.length && listed.length === (await status()).recent_errors, `${shown.length} rows, ${listed.length} listed`);
    const byFile = Object.fromEntries(shown.map((cells) => [cells[0], cells]));
    const ofRefused = byFile[`${refused.name}${refused.path}`];
    check(ofRefused && ofRefused[1] === "Informes" && ofRefused[2] === `dav (${pools.dav.name})` && / · failed \d+ times$/.test(ofRefused[3]),
      `the refused file's row: ${JSON.stringify(ofRefused)}`);
    const ofLost = byFile[`${lost.name}${lost.path}`];
    check(ofLost && ofLost[1] === "Escritorio" && ofLost[2] === pools.empty.name
      && ofLost[3] === `JBOD '${pools.empty.id}' no tiene miembros asignados` && ofLost[4] === "Just now",
      `the unplaced file's row: ${JSON.stringify(ofLost)}`);
    await shot("03-failures");
    await page.click("[data-action=close-failures]");
    await page.locator("[data-failures]").waitFor({ state: "detached" });
  });

  await step("a new rule on a folder that does not exist is refused, in the page's words", async () => {
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.fill("input[name=name]", "No existe");
    await page.fill("input[name=source_path]", "/no/existe/carpeta");
    await page.check(`.destinations [data-jbod=${pools.fotos.id}] input[type=checkbox]`);
    await page.click("[data-action=save]");
    await page.getByText("✗ The folder /no/existe/carpeta does not exist. Choose a folder that exists.").waitFor({ timeout: 15000 });
    check(sql("SELECT count(*) FROM sync_rules WHERE name='No existe'") === "0", "the rule was stored");
    await shot("04-rule-folder-missing");
    await page.click("[data-action=back]");
  });

  await step("a stored rule whose folder went away says so, switches off and on, and is watched once it is back", async () => {
    const musica = folder("Musica");
    const cloud = folder("nube-musica");
    const pool = await invoke("create_jbod");
    await invoke("add_to_jbod", { jbodId: pool.id, remoteName: "local2" });
    const saved = rule("Musica", musica, pool, cloud);
    await invoke("save_sync_rule", { rule: saved });
    rmSync(musica, { recursive: true });
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=rules]");
    const card = page.locator(`.rule-card[data-rule="${saved.id}"]`);
    await card.locator("[data-folder-missing]").waitFor({ timeout: 15000 });
    check(await card.locator("[data-folder-missing]").textContent() === "Folder not found", "the card's badge");
    check(await card.locator("[data-folder-wait]").count() === 1, "the card does not say it waits for the folder");
    await shot("05-rule-folder-gone");
    const enabled = () => sql(`SELECT enabled FROM sync_rules WHERE id='${saved.id}'`);
    await card.locator(".switch").click();
    await until(() => enabled() === "0", () => "switching it off was not saved");
    await card.locator(".switch").click();
    await until(() => enabled() === "1", () => "switching it on was not saved");
    // Switched on while its folder is away: looked for, not failed, and copied once it is back.
    const waiting = `Carpeta de la regla 'Musica' no disponible: '${musica}'`;
    await until(() => run.output.split(waiting).length >= 3, () => `no second '${waiting}' line`, 15000);
    mkdirSync(musica);
    writeFileSync(join(musica, "cancion.mp3"), randomBytes(1024));
    await until(() => existsSync(join(cloud, "cancion.mp3")), () => `nothing arrived in ${cloud}`, 30000, 300);
    check(!/Watcher( dinámico)? '[^']*' falló/.test(run.output), "a missing folder counted as a watcher failure");
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=rules]");
    await page.locator(`.rule-card[data-rule="${saved.id}"]`).waitFor();
    check(await card.locator("[data-folder-missing]").count() === 0, "the card still says the folder is missing");
  });

  await step("a sync rule switched off while most of its files are removed deletes none of their copies, and its card says so", async () => {
    const cartas = folder("Cartas");
    const cloud = folder("nube-cartas");
    for (const name of ["a.txt", "b.txt", "c.txt"]) writeFileSync(join(cartas, name), `${name} de aquí\n`);
    const pool = await invoke("create_jbod");
    await invoke("add_to_jbod", { jbodId: pool.id, remoteName: "local2" });
    const saved = { ...rule("Cartas", cartas, pool, cloud), strategy: "sync" };
    await invoke("save_sync_rule", { rule: saved });
    await until(() => ["a.txt", "b.txt", "c.txt"].every((name) => existsSync(join(cloud, name))),
      () => `the first copy did not arrive in ${cloud}`, 30000, 300);
    await until(() => sql(`SELECT count(*) FROM sent_files WHERE rule_id='${saved.id}'`) === "3",
      () => "the first copy was not recorded", 15000, 300);
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=rules]");
    const card = page.locator(`.rule-card[data-rule="${saved.id}"]`);
    const enabled = () => sql(`SELECT enabled FROM sync_rules WHERE id='${saved.id}'`);
    await card.locator(".switch").click();
    await until(() => enabled() === "0", () => "switching it off was not saved");
    rmSync(join(cartas, "a.txt"));
    rmSync(join(cartas, "b.txt"));
    await card.locator(".switch").click();
    await until(() => enabled() === "1", () => "switching it on was not saved");
    const warned = `Regla '${saved.id}': de los 3 archivos que el registro conoce en '${cartas}', 2 ya no están`;
    await until(() => run.output.includes(warned), () => `no WARN '${warned}': ${run.tail(20)}`, 30000, 300);
    const shown = card.locator(`[data-folder-unmirrored="${saved.id}"]`);
    // The cards read the folders' states once the view opens: open it again until they say it.
    await until(async () => {
      await page.click("[data-nav=dashboard]");
      await page.click("[data-nav=rules]");
      return shown.waitFor({ timeout: 3000 }).then(() => true, () => false);
    }, () => "the card does not say the removals were not mirrored", 20000, 200);
    const text = await shown.textContent();
    check(text === "2 files missing from this folder since it was last watched were not removed in the cloud: the folder did not look like the one that sent them. Their cloud copies stay.",
      `the card says: ${text}`);
    check(!text.includes("Another disk") && await card.locator("[data-folder-replaced]").count() === 0, "the card says another disk");
    check(["a.txt", "b.txt", "c.txt"].every((name) => existsSync(join(cloud, name))), "a copy was deleted in the cloud");
    await shot("05b-removals-not-mirrored");
  });

  const MALFORMED = "This is not a bot token as BotFather gives it: digits, a colon, then only letters, digits, “_” or “-”, with no spaces. The stored token was not changed.";
  /** Connects a token the bot refuses for its form: the inbox says why, and the stored token stays `stays`. */
  const refusedForItsForm = async (typed, stays) => {
    await page.fill("input[name=bot_token]", typed);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const why = page.locator("[data-token-refused]");
    await why.waitFor({ timeout: 15000 });
    check(await why.textContent() === MALFORMED, `${JSON.stringify(typed)}: ${await why.textContent()}`);
    check((await invoke("get_settings")).telegram_bot_token === stays, `${JSON.stringify(typed)} changed the stored token`);
  };

  await step("a token the bot refuses for its form is not stored, and the inbox says why in its own words", async () => {
    await page.click("[data-nav=inbox]");
    for (const typed of ["4242-not-a-token", `${BOT_TOKEN} `]) await refusedForItsForm(typed, "");
    check(await page.locator("[data-bot-state]").count() === 0, "a bot line shows with no token stored");
    await shot("06a-inbox-malformed-token");
  });

  await step("the inbox says the bot is not connected while the Bot API cannot be reached, then connected", async () => {
    await page.click("[data-nav=inbox]");
    await page.fill("input[name=bot_token]", BOT_TOKEN);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    const line = page.locator("[data-bot-state]");
    await page.locator("[data-bot-state=connecting]").waitFor({ timeout: 30000 });
    check((await line.textContent()).startsWith("Not connected to Telegram yet ("), `line: ${await line.textContent()}`);
    check(!(await page.locator(".inbox-steps > li").first().getAttribute("class")).includes("done"), "step 1 ticked");
    await shot("06-inbox-not-connected");
    bot = await startFakeBotApi(BOT_TOKEN, { port: botPort });
    await page.locator("[data-bot-state=running]").waitFor({ timeout: 90000 });
    check(await line.textContent() === "Connected to Telegram as @viraz_bot.", `line: ${await line.textContent()}`);
    check((await page.locator(".inbox-steps > li").first().getAttribute("class")).includes("done"), "step 1 not ticked");
    await shot("07-inbox-connected");
  });

  await step("a token Telegram refuses stops the bot, and the inbox says so", async () => {
    bot.revoked = true;
    bot.pushUpdate({ poll: "ends" });
    await page.locator("[data-bot-state=refused]").waitFor({ timeout: 30000 });
    check((await invoke("get_telegram_bot_status")).state === "refused", "status");
    const polls = bot.calls.length;
    await sleep(2500);
    check(bot.calls.length === polls, "the refused token is tried again");
    await page.getByRole("button", { name: "Connect", exact: true }).waitFor();
    await shot("08-inbox-refused");
    // A malformed token typed over it leaves the stored one, and the line still says what the bot does.
    await refusedForItsForm("4242:otro token", BOT_TOKEN);
    check(await page.locator("[data-bot-state]").getAttribute("data-bot-state") === "refused", "the bot line changed");
  });

  await step("the page logged no errors and called no missing command", () => browser.checkErrors());
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.message ?? e}`);
} finally {
  await browser?.close();
  await run.stop();
  bot?.close();
  dav.kill("SIGTERM");
  probe.close();
  rmSync(davRoot, { recursive: true, force: true });
}
endRun(counts, run, "program truth e2e");
