// Drives the REAL program through its test bridge in Debian's Chromium, at 1100×750 and 900×600,
// for what the page says of states that wait for something: the wizard skipped while a Google
// sign-in waits for the browser (and its folder step naming the rules view), the dashboard with no
// account and no rule, the backup switch with no account linked, every setting out of its range or
// cleared, and the start with the session as it is in place (another program's file at its place
// kept, and the page saying so), the accounts view beside an account whose server takes
// connections and never answers (the accounts listed at once), the place each account of a pool
// uses for a rule's cloud folder (SFTP and FTP from the server's root), a daily rule made and saved
// with the chat open over the editor, an interval rule's minutes and the AI view's idle time-out
// cleared or out of range, and a model download whose host is a closed port.
// Uses the fixed redirect port 19284.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-states-e2e.mjs PROGRAM
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, endRun, freePort, programFromArgs, sleep, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage } from "./program-page.mjs";

const program = programFromArgs("program-states-e2e.mjs");
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));
const WIDE = { width: 1100, height: 750 };
const SMALL = { width: 900, height: 600 };

// --- the connectivity probe's address: it takes connections, so the program is online ------------
const probe = createServer((socket) => socket.destroy());
await new Promise((r) => probe.listen(0, "127.0.0.1", r));

// --- a WebDAV server that takes connections and never answers -------------------------------------
const held = new Set();
const silent = createServer((socket) => { held.add(socket); socket.on("close", () => held.delete(socket)); });
await new Promise((r) => silent.listen(0, "127.0.0.1", r));

const accepts = (port) => new Promise((r) => {
  const socket = connect(port, "127.0.0.1", () => { socket.destroy(); r(true); });
  socket.on("error", () => r(false));
});

// --- the browser opener only notes the address: nobody signs in -----------------------------------
const bin = mkdtempSync(join(tmpdir(), "vk-states-bin-"));
const opened = join(bin, "opened-urls.txt");
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
const openedUrls = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

const modelHost = `http://127.0.0.1:${await freePort()}`;  // nothing listens there
const run = await startProgram(program, {
  urls: { MODEL_HOST: modelHost, GOOGLE_AUTH: "http://127.0.0.1:9/o/oauth2/auth" },
  env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`, VELTRIMAK_PROBE_ADDR: `127.0.0.1:${probe.address().port}`,
    VELTRIMAK_GOOGLE_CLIENT_ID: "cid-states", VELTRIMAK_GOOGLE_CLIENT_SECRET: "csecret-states" },
});
const { data, home } = run;
const sql = (query) => execFileSync("sqlite3", [join(data, "veltrimak.db"), query], { encoding: "utf8" }).trim();
const stored = (key) => sql(`SELECT value FROM app_settings WHERE key='${key}'`);
const autostartEntry = join(home, ".config", "autostart", "veltrimak.desktop");
const disk = join(home, "disco");
mkdirSync(disk);

try {
  await step("the program starts and writes its bridge token", () => run.ready());
  browser = await openPage("states", { viewport: WIDE });
  const { page } = browser;
  const shot = (name) => browser.shot(name);
  const both = async (name) => {
    await shot(`${name}-1100`);
    await page.setViewportSize(SMALL);
    await shot(`${name}-900`);
    await page.setViewportSize(WIDE);
  };

  await step("the wizard's skip stays usable while the Google sign-in waits for the browser", async () => {
    await page.goto(`${run.base}/index.html?token=${run.token}`);
    await page.click(".wizard[data-step=welcome] [data-action=start]", { timeout: 15000 });
    await page.click(".wizard[data-step=link] [data-action=link]", { timeout: 15000 });
    // The consent page was asked for: the program now waits for the redirect.
    await until(() => openedUrls().length === 1, () => `addresses opened: ${JSON.stringify(openedUrls())}`, 15000);
    check(await page.locator(".wizard [data-action=link]").isDisabled(), "the link button takes a second click while it waits");
    await both("01-wizard-waiting");
    await page.click(".wizard[data-step=link] [data-action=skip]", { timeout: 2000 });
    await page.locator(".wizard[data-step=cloud]").waitFor({ timeout: 2000 });
    // The sign-in ends as a refused consent does; the wizard stays where the user went.
    const state = new URL(openedUrls()[0]).searchParams.get("state");
    const refused = await fetch(`http://127.0.0.1:19284/?state=${encodeURIComponent(state)}&error=access_denied`);
    check(refused.status === 400 && (await refused.text()).includes("Error en Autorización"), `redirect answered ${refused.status}`);
    // The receiver lets its port go once the sign-in has ended.
    await until(async () => !(await accepts(19284)), () => "the sign-in still holds port 19284", 15000);
    await sleep(500);
    check(await page.locator(".wizard[data-step=cloud]").count() === 1, "the late refusal moved the wizard");
    await page.click(".wizard[data-step=cloud] [data-action=skip]");
    const folderStep = await page.locator(".wizard[data-step=folder] p").first().textContent();
    await page.click(".wizard[data-step=folder] [data-action=continue]");
    await page.click(".wizard[data-step=done] [data-action=finish]");
    await page.locator(".wizard").waitFor({ state: "detached" });
    // Rules are made in the rules view, which the folder step names as the sidebar does.
    check(folderStep === "Sync rules decide which folders go to the cloud. You create them under “Sync rules” → “New rule” whenever you like.",
      `folder step: ${JSON.stringify(folderStep)}`);
    const sidebar = await page.locator("[data-nav=rules]").getAttribute("title");
    check(sidebar === "Sync rules", `the sidebar names the rules view ${JSON.stringify(sidebar)}`);
  });

  await step("with no account and no rule the dashboard says what synchronising waits for", async () => {
    await page.click("[data-nav=dashboard]");
    await page.locator("[data-status=nothing_to_sync]").waitFor({ timeout: 15000 });
    const line = await page.locator("[data-status]").textContent();
    check(line === "Nothing is synchronised yetno cloud account · no sync rule", `status line: ${JSON.stringify(line)}`);
    check(!(await page.locator("[data-status]").textContent()).includes("Everything is synchronised"), "claims all synchronised");
    await both("02-dashboard-empty");
  });

  await step("the backup switch says nothing is backed up while no account is linked", async () => {
    await page.click("[data-nav=settings]");
    const note = page.locator("[data-section=backup] [data-backup-waits]");
    await note.waitFor({ timeout: 15000 });
    check(await note.textContent() === "Nothing is backed up while no Google account is linked (see above).", `note: ${await note.textContent()}`);
    check((await page.locator("[data-section=backup]").textContent()).includes("linked account's Drive") === false, "the promise is still shown");
    await both("03-backup-no-link");
  });

  const save = () => page.click("[data-action=save-settings]");
  const flash = page.locator(".view-head .flash");
  await step("each setting out of its range, or cleared, is named with its range, and nothing is stored", async () => {
    const cases = [
      ["max_workers", "0", "Simultaneous transfers: a whole number from 1 to 16."],
      ["max_workers", "17", "Simultaneous transfers: a whole number from 1 to 16."],
      ["max_workers", "-3", "Simultaneous transfers: a whole number from 1 to 16."],
      ["max_workers", "2.5", "Simultaneous transfers: a whole number from 1 to 16."],
      ["debounce_ms", "100", "Wait after a change (ms): a whole number from 500 to 30000."],
      ["debounce_ms", "30500", "Wait after a change (ms): a whole number from 500 to 30000."],
      // A cleared field is refused as well, never stored as some other number.
      ["max_workers", "", "Simultaneous transfers: a whole number from 1 to 16."],
      ["debounce_ms", "", "Wait after a change (ms): a whole number from 500 to 30000."],
    ];
    const before = [stored("max_workers"), stored("debounce_ms")].join();
    for (const [name, typed, said] of cases) {
      await page.fill(`input[name=${name}]`, typed);
      const besides = page.locator(`[data-invalid=${name}]`);
      const beside = (await besides.count()) > 0 ? await besides.textContent() : null;
      check(beside === said, `${name}=${JSON.stringify(typed)}: beside the field ${JSON.stringify(beside)}, ` +
        `the field holds ${JSON.stringify(await page.inputValue(`input[name=${name}]`))}`);
      await save();
      check(await flash.textContent() === `✗ ${said}`, `${name}=${typed}: message ${JSON.stringify(await flash.textContent())}`);
      await page.fill(`input[name=${name}]`, name === "max_workers" ? "4" : "2000");
    }
    const after = [stored("max_workers"), stored("debounce_ms")].join();
    check(after === before, `a refused value was stored: ${before} became ${after}`);
    await page.fill("input[name=max_workers]", "0");
    await save();
    await page.locator("[data-invalid=max_workers]").scrollIntoViewIfNeeded();
    await both("04-settings-out-of-range");
    await page.fill("input[name=max_workers]", "4");
  });

  await step("the program refuses a setting out of range in words that name it, and the page reads them", async () => {
    const settings = await run.invoke("get_settings");
    for (const [key, value, text] of [
      ["max_workers", -3, "Ajuste fuera de rango: max_workers = -3 (permitido: de 1 a 16)"],
      ["max_workers", 0, "Ajuste fuera de rango: max_workers = 0 (permitido: de 1 a 16)"],
      ["debounce_ms", 2.5, "Ajuste fuera de rango: debounce_ms = 2.5 (permitido: de 500 a 30000)"],
      ["bandwidth_limit_kbps", -1, "Ajuste fuera de rango: bandwidth_limit_kbps = -1 (permitido: de 0 a 4294967295)"],
    ]) {
      let error = "";
      try { await run.invoke("save_settings", { settings: { ...settings, [key]: value } }); } catch (e) { error = e.message; }
      check(error === `save_settings: ${text}`, `${key}=${value}: ${error}`);
    }
    check(stored("max_workers") !== "0" && stored("max_workers") !== "-3", `stored max_workers ${stored("max_workers")}`);
  });

  await step("the workers and the bandwidth say they take effect at the next start", async () => {
    const notes = await page.locator("[data-section=sync] [data-restart-note]").allTextContents();
    check(notes.length === 2 && notes.every((n) => n === "Takes effect the next time Veltrimak starts."), `notes: ${JSON.stringify(notes)}`);
  });

  await step("the start with the session shows what is in place, and a save puts it in place", async () => {
    const box = page.locator("[data-section=general] .switch input");
    check(!existsSync(autostartEntry), "an autostart entry exists before any save");
    check(!(await box.isChecked()), "the switch shows on while no autostart entry exists");
    check((await run.invoke("get_settings")).start_with_os === false, "get_settings says on without an entry");
    await page.locator("[data-section=general] .switch").click();
    await save();
    await until(async () => (await flash.textContent()) === "✓ Settings saved", async () => `message: ${await flash.textContent()}`);
    check(existsSync(autostartEntry), "no autostart entry after saving the switch on");
    check(stored("start_with_os") === "true", `stored start_with_os ${stored("start_with_os")}`);
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=general]").waitFor();
    check(await box.isChecked(), "the switch is off although the entry is in place");
  });

  await step("another program's file at the entry's place is kept: the page says so and nothing is stored", async () => {
    const box = page.locator("[data-section=general] .switch input");
    const foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/otro-programa\n";
    writeFileSync(autostartEntry, foreign);
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=general]").waitFor();
    check(!(await box.isChecked()), "the switch shows on while another program's file stands at the entry's place");
    await page.fill("input[name=max_workers]", "5");
    await page.locator("[data-section=general] .switch").click();
    await save();
    const said = `✗ Nothing was saved: ${autostartEntry} is not Veltrimak's own start-with-session entry, and Veltrimak ` +
      "does not replace it. Move that file away to have Veltrimak start when you sign in, or save with the switch off.";
    await until(async () => (await flash.textContent()) === said, async () => `message: ${await flash.textContent()}`);
    check(readFileSync(autostartEntry, "utf8") === foreign, `the file became ${JSON.stringify(readFileSync(autostartEntry, "utf8"))}`);
    check(stored("max_workers") === "4", `stored max_workers ${stored("max_workers")}`);
    check((await run.invoke("get_settings")).start_with_os === false, "get_settings says on over another program's file");
    await both("04b-autostart-kept");
    // Switched off, the save is taken, and the file still stays.
    await page.locator("[data-section=general] .switch").click();
    await save();
    await until(async () => (await flash.textContent()) === "✓ Settings saved", async () => `message: ${await flash.textContent()}`);
    check(stored("max_workers") === "5", `stored max_workers ${stored("max_workers")}`);
    check(readFileSync(autostartEntry, "utf8") === foreign, "switching off touched another program's file");
    await page.fill("input[name=max_workers]", "4");
    await save();
    await until(async () => stored("max_workers") === "4", () => `stored max_workers ${stored("max_workers")}`);
  });

  await step("the accounts view lists every account at once beside one that never answers", async () => {
    writeFileSync(join(data, "rclone.conf"), `[disco]\ntype = alias\nremote = ${disk}\n\n` +
      `[mudo]\ntype = webdav\nurl = http://127.0.0.1:${silent.address().port}/dav\nvendor = other\n`, { mode: 0o600 });
    const start = Date.now();
    await page.click("[data-nav=cluster]");
    await page.locator(".account[data-remote=mudo]").waitFor({ timeout: 15000 });
    await page.locator(".account[data-remote=disco]").waitFor({ timeout: 15000 });
    const listed = Date.now() - start;
    check(listed < 15000, `accounts listed after ${listed} ms`);
    check(await page.getByText("No cloud accounts connected").count() === 0, "the empty state shows beside the accounts");
    // The answering account's figures come while the silent one is still asked.
    await page.locator(".account[data-remote=disco] .usage .bar").waitFor({ timeout: 15000 });
    const mudo = page.locator(".account[data-remote=mudo]");
    check((await mudo.locator("[data-asking]").textContent()).trim() === "Asking…", `silent account: ${await mudo.textContent()}`);
    check(await mudo.locator("[data-offline]").count() === 0, "the silent account is said not to answer before it is known");
    check(held.size > 0, "the silent server was never asked");
    console.log(`     (listed after ${listed} ms; the local account's space after ${Date.now() - start} ms)`);
    await both("05-accounts-silent");
    // Outside every pool until it is added to one; the default pool takes it.
    await page.locator(".account[data-remote=disco] select").selectOption("jbod_1");
    await page.locator("[data-jbod=jbod_1] [data-remote=disco]").waitFor({ timeout: 15000 });
    check(sql("SELECT jbod_id FROM jbod_members WHERE remote_name='disco'") === "jbod_1", "disco not in jbod_1");
  });

  await step("the rule editor names the place each account of the pool uses, from the server's root on SFTP and FTP", async () => {
    // Two accounts on servers, made with rclone as the README says; nothing asks them anything here.
    appendFileSync(join(data, "rclone.conf"), "\n[nas]\ntype = sftp\nhost = 127.0.0.1\nport = 9\nuser = ana\n" +
      "\n[viejo]\ntype = ftp\nhost = 127.0.0.1\nport = 9\nuser = ana\n");
    for (const remote of ["nas", "viejo"]) await run.invoke("add_to_jbod", { jbodId: "jbod_1", remoteName: remote });
    const fotos = join(home, "Fotos");
    mkdirSync(fotos);
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.fill("input[name=source_path]", fotos);
    await page.check(".destinations [data-jbod=jbod_1] input[type=checkbox]");
    await page.locator("[data-places=jbod_1]").waitFor({ timeout: 15000 });
    const places = () => page.$$eval("[data-places=jbod_1] li", (lines) => lines.map((li) =>
      [li.dataset.member, li.querySelector("code")?.textContent, li.querySelector("[data-place-note]")?.textContent ?? null]));
    const fromRoot = (kind, member) => `${kind}: this path starts at the server's root folder, not at the account's home folder. ` +
      `For a folder in its home, put an rclone alias of “${member}:.” into the pool instead of this account.`;
    const fromHome = (kind) => `${kind}: this path starts at the account's home folder on the server.`;
    for (const [path, expected] of [
      // The proposal: "/" and the folder's name, on every member.
      [null, [["disco", "disco:/Fotos", null], ["nas", "nas:/Fotos", fromRoot("SFTP", "nas")], ["viejo", "viejo:/Fotos", fromRoot("FTP", "viejo")]]],
      ["Fotos", [["disco", "disco:Fotos", null], ["nas", "nas:Fotos", fromHome("SFTP")], ["viejo", "viejo:Fotos", fromHome("FTP")]]],
    ]) {
      if (path !== null) await page.fill(".destinations [data-jbod=jbod_1] .remote-path", path);
      const seen = await places();
      check(JSON.stringify(seen) === JSON.stringify(expected), `cloud folder ${path ?? "proposed"}: ${JSON.stringify(seen)}`);
    }
    await page.fill(".destinations [data-jbod=jbod_1] .remote-path", "/Fotos");
    await both("05b-editor-member-places");
    await page.click("[data-action=back]");
    check(sql("SELECT COUNT(*) FROM sync_rules") === "0", "leaving the editor stored a rule");
  });

  await step("with the chat open, the rule editor's buttons stay reachable and a daily rule says when it runs", async () => {
    const source = join(home, "Diario");
    mkdirSync(source);
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.click("[data-action=open-chat]");
    await page.locator(".chat-panel").waitFor();
    await page.fill("input[name=name]", "Diario e2e");
    await page.fill("input[name=source_path]", source);
    await page.click("[data-mode=scheduled]");
    const hint = await page.locator("[data-daily-hint]").textContent();
    check(hint === "Runs every day at 00:00 (this computer's time) and when “Sync now” is pressed; changes in between wait for that run.",
      `editor hint: ${hint}`);
    await page.check(".destinations [data-jbod=jbod_1] input[type=checkbox]");
    for (const size of [WIDE, SMALL]) {
      await page.setViewportSize(size);
      for (const button of [page.locator(".editor .row.end .btn").first(), page.locator("[data-action=save]")]) {
        await button.scrollIntoViewIfNeeded();
        const box = await button.boundingBox();
        const panel = await page.locator(".chat-panel").boundingBox();
        const over = box.x < panel.x + panel.width && box.x + box.width > panel.x && box.y < panel.y + panel.height && box.y + box.height > panel.y;
        check(!over, `at ${size.width}×${size.height} the chat lies over ${await button.textContent()}: ${JSON.stringify({ box, panel })}`);
        // What a click there reaches is the button itself.
        const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.textContent, { x: box.x + box.width / 2, y: box.y + box.height / 2 });
        check(hit === await button.textContent(), `at ${size.width}×${size.height} a click on ${await button.textContent()} reaches ${hit}`);
      }
      await shot(`06-editor-chat-${size.width}`);
    }
    await page.setViewportSize(WIDE);
    await page.click("[data-action=save]", { timeout: 2000 });
    await page.getByText("✓ Rule saved!").waitFor({ timeout: 15000 });
    const card = page.locator(".rule-card").filter({ hasText: "Diario e2e" });
    await card.waitFor({ timeout: 15000 });
    check((await card.locator(".rule-meta").textContent()).startsWith("Daily at 00:00"), `card: ${await card.locator(".rule-meta").textContent()}`);
    check(sql("SELECT sync_mode FROM sync_rules WHERE name='Diario e2e'") === "scheduled", "the rule is not stored daily");
    await both("07-rules-daily");
    await page.click(".chat-panel [title=Close]");
  });

  // A number field left empty is refused like one out of its range, never saved as some other number.
  const refusedNumbers = async (field, cases, saveButton, flashLine, what) => {
    for (const [typed, said] of cases) {
      await page.fill(`input[name=${field}]`, typed);
      const besides = page.locator(`[data-invalid=${field}]`);
      const beside = (await besides.count()) > 0 ? await besides.textContent() : null;
      const holds = await page.inputValue(`input[name=${field}]`);
      check(beside === said && holds === typed, `${field}=${JSON.stringify(typed)}: beside the field ${JSON.stringify(beside)}, ` +
        `the field holds ${JSON.stringify(holds)}`);
      await page.click(saveButton);
      check(await page.locator(flashLine).textContent() === `✗ ${said}`,
        `${field}=${JSON.stringify(typed)}: message ${JSON.stringify(await page.locator(flashLine).textContent())}`);
      check(what() === "", `${field}=${JSON.stringify(typed)} was stored: ${what()}`);
    }
  };

  await step("an interval rule's minutes, cleared or out of range, are named with their range, and nothing is stored", async () => {
    const source = join(home, "Cada");
    mkdirSync(source);
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.fill("input[name=name]", "Cada e2e");
    await page.fill("input[name=source_path]", source);
    await page.click("[data-mode=interval]");
    await page.check(".destinations [data-jbod=jbod_1] input[type=checkbox]");
    const said = "Every (minutes): a whole number from 1 to 4294967295.";
    await refusedNumbers("interval_minutes", [["", said], ["0", said], ["2.5", said]], ".editor [data-action=save]",
      ".editor .flash", () => sql("SELECT interval_minutes FROM sync_rules WHERE name='Cada e2e'"));
    await page.fill("input[name=interval_minutes]", "");
    await both("09-interval-cleared");
    await page.fill("input[name=interval_minutes]", "45");
    await page.click(".editor [data-action=save]");
    await page.getByText("✓ Rule saved!").waitFor({ timeout: 15000 });
    check(sql("SELECT sync_mode || ' ' || interval_minutes FROM sync_rules WHERE name='Cada e2e'") === "interval 45",
      `stored: ${sql("SELECT sync_mode || ' ' || interval_minutes FROM sync_rules WHERE name='Cada e2e'")}`);
    await page.locator(".rule-card").filter({ hasText: "Cada e2e" }).waitFor({ timeout: 15000 });
  });

  await step("a download whose host cannot be reached says why and keeps saying it", async () => {
    await page.click("[data-nav=ai]");
    const model = page.locator(".catalog-item").first();
    await model.locator("[data-action=download]").click({ timeout: 15000 });
    const line = model.locator("[data-download-failed]");
    await line.waitFor({ timeout: 30000 });
    const said = await line.textContent();
    check(said.startsWith("The download could not reach the model's server: ") && said.length > 52, `model line: ${said}`);
    check((await page.locator(".flash").textContent()) === `✗ ${said}`, `message: ${await page.locator(".flash").textContent()}`);
    check(!(await page.locator(".ai-view").textContent()).includes("The action failed. Please try again."), "the generic text shows");
    await sleep(4500);
    check(await line.textContent() === said, "the reason went with the message");
    await both("08-download-unreachable");
  });

  await step("the AI view's idle time-out, cleared or out of range, is named with its range, and nothing is stored", async () => {
    const idle = () => JSON.parse(stored("ai_config") || "{}").idle_timeout_secs;
    await page.fill("input[name=idle_timeout_secs]", "900");
    await page.click("[data-action=save-ai]");
    await until(() => idle() === 900, () => `stored ai_config ${stored("ai_config")}`);
    const said = "Unload after being idle (seconds): a whole number from 60 to 3600.";
    await refusedNumbers("idle_timeout_secs", [["", said], ["30", said], ["3660", said]], "[data-action=save-ai]",
      ".ai-view .flash", () => (idle() === 900 ? "" : stored("ai_config")));
    await page.fill("input[name=idle_timeout_secs]", "");
    await page.locator("[data-invalid=idle_timeout_secs]").scrollIntoViewIfNeeded();
    await both("10-idle-cleared");
    await page.fill("input[name=idle_timeout_secs]", "600");
    await page.click("[data-action=save-ai]");
    await until(() => idle() === 600, () => `stored ai_config ${stored("ai_config")}`);
  });

  await step("the page called only commands the program has, and logged no errors", () => browser.checkErrors());

  await step("SIGTERM ends the program while an account still does not answer", async () => {
    await browser.close();
    browser = null;
    const result = await run.terminate(30000);
    check(result !== null && result.code === 0, `exit ${JSON.stringify(result)}`);
  });
} catch (e) {
  counts.failed++;
  console.log(`FAIL ${e?.message ?? e}`);
} finally {
  await browser?.close();
  await run.stop();
  for (const s of held) s.destroy();
  silent.close();
  probe.close();
  rmSync(bin, { recursive: true, force: true });
}
endRun(counts, run, "program states e2e");
