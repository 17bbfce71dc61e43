// Drives the REAL program's account-link settings through its test bridge in Debian's Chromium,
// with Google and Drive's application-data folder standing in on 127.0.0.1: the link made through
// the page (the consent page in the browser, the state and the PKCE challenge, a percent-encoded
// code), the backup the account already held offered with its counts and restored without its
// credentials or the cloud provider this device never accepted, "Back up now" writing the device's configuration, and the restore dialog counting it.
// Uses the fixed redirect port 19284.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-link-e2e.mjs PROGRAM
import { execFileSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { check, readBody, sendJson, serve, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, pastWizard } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-link-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- Google and Drive's application-data folder --------------------------------------------------
const EMAIL = "ana.e2e@example.com";
const CLIENT = { id: "cid-e2e", secret: `csecret-${randomBytes(6).toString("hex")}` };
// As Google sends it: "4/0A…" percent-encoded in the redirect.
const CODE = `4/0Ae2e${randomBytes(6).toString("hex")}`;
const ACCESS = `at-e2e-${randomBytes(8).toString("hex")}`;
const REFRESH = `rt-e2e-${randomBytes(8).toString("hex")}`;
const base64url = (buf) => buf.toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");

const google = { consents: [], exchanges: [], unknown: [] };
const drive = { files: [], nextId: 1 };
const driveFile = (name) => drive.files.filter((f) => f.name === name);
function putFile(name, content) {
  const file = { id: `f${drive.nextId++}`, name, content };
  drive.files.push(file);
  return file;
}

/** The one multipart/related creation Drive takes: metadata, then content. */
function parseMultipart(type, body) {
  const boundary = /boundary=([^;]+)/.exec(type ?? "")?.[1];
  if (!boundary) return null;
  const parts = body.split(`--${boundary}`).slice(1, -1).map((p) => p.slice(p.indexOf("\r\n\r\n") + 4).replace(/\r\n$/, ""));
  if (parts.length !== 2) return null;
  try { return { meta: JSON.parse(parts[0]), content: parts[1] }; } catch { return null; }
}

const fake = await serve(async (req, res) => {
  const url = new URL(req.url, "http://127.0.0.1");
  const body = await readBody(req);
  const bearer = (req.headers.authorization ?? "").replace(/^Bearer /, "");
  if (req.method === "GET" && url.pathname === "/o/oauth2/auth") {
    const q = Object.fromEntries(url.searchParams);
    google.consents.push(q);
    res.writeHead(302, { Location: `${q.redirect_uri}/?state=${encodeURIComponent(q.state ?? "")}` +
      `&code=${encodeURIComponent(CODE)}&scope=${encodeURIComponent("https://www.googleapis.com/auth/drive.appdata")}` });
    res.end();
    return;
  }
  if (req.method === "POST" && url.pathname === "/token") {
    const form = Object.fromEntries(new URLSearchParams(body));
    google.exchanges.push(form);
    const consent = google.consents.at(-1);
    const verified = form.grant_type === "refresh_token" ? form.refresh_token === REFRESH
      : form.code === CODE && consent && base64url(createHash("sha256").update(form.code_verifier ?? "").digest()) === consent.code_challenge;
    if (!verified || form.client_id !== CLIENT.id || form.client_secret !== CLIENT.secret) {
      sendJson(res, 400, { error: "invalid_grant" });
      return;
    }
    sendJson(res, 200, { access_token: ACCESS, expires_in: 3600, refresh_token: REFRESH });
    return;
  }
  if (bearer !== ACCESS) {
    sendJson(res, 401, { error: "unauthenticated" });
    return;
  }
  if (req.method === "GET" && url.pathname === "/drive/v3/about") {
    sendJson(res, 200, { user: { emailAddress: EMAIL } });
    return;
  }
  if (req.method === "GET" && url.pathname === "/drive/v3/files") {
    const name = /^name='((?:[^'\\]|\\.)*)'$/.exec(url.searchParams.get("q") ?? "")?.[1]?.replace(/\\(.)/g, "$1");
    if (url.searchParams.get("spaces") !== "appDataFolder" || name === undefined) {
      sendJson(res, 400, { error: "badQuery" });
      return;
    }
    sendJson(res, 200, { files: driveFile(name).map(({ id }) => ({ id, name })) });
    return;
  }
  const read = /^\/drive\/v3\/files\/([^/]+)$/.exec(url.pathname);
  if (req.method === "GET" && read) {
    const file = drive.files.find((f) => f.id === read[1]);
    if (!file || url.searchParams.get("alt") !== "media") { sendJson(res, 404, { error: "notFound" }); return; }
    res.writeHead(200, { "Content-Type": "application/octet-stream" });
    res.end(file.content);
    return;
  }
  const replace = /^\/upload\/drive\/v3\/files\/([^/]+)$/.exec(url.pathname);
  if (req.method === "PATCH" && replace) {
    const file = drive.files.find((f) => f.id === replace[1]);
    if (!file) { sendJson(res, 404, { error: "notFound" }); return; }
    file.content = body;
    sendJson(res, 200, { id: file.id, name: file.name });
    return;
  }
  if (req.method === "POST" && url.pathname === "/upload/drive/v3/files") {
    const created = parseMultipart(req.headers["content-type"], body);
    if (!created || typeof created.meta.name !== "string") { sendJson(res, 400, { error: "badUpload" }); return; }
    const file = putFile(created.meta.name, created.content);
    sendJson(res, 200, { id: file.id, name: file.name });
    return;
  }
  google.unknown.push(`${req.method} ${url.pathname}`);
  sendJson(res, 404, { error: "not here" });
});

// --- what the account already holds: a backup, with credentials a stranger could have put there ---
// The rules' folders lie in the program's home, where a backup's rules may be restored.
const rule = (home, name) => ({
  id: `r-${name}`, name, source_path: join(home, name),
  targets: [{ id: `t-${name}`, remote_name: "local1", remote_path: `Copia/${name}`, protocol: "local", display_name: "local1" }],
  sync_mode: "realtime", interval_minutes: null, cron_expression: null, strategy: "copy", filter_preset: "none",
  custom_excludes: [], encryption_enabled: false, enabled: true, conflict_strategy: "keep_local",
});
const held = {
  version: 1,
  created_at: "2026-11-02T08:30:00.000000000+00:00",
  google_email: EMAIL,
  settings: [["max_workers", "3"], ["telegram_allowed_ids", "[4242]"], ["telegram_bot_token", "123:stolen"],
    ["ai_openai_api_key", "sk-stolen"],
    ["ai_config", JSON.stringify({ provider: "openai", model_id: "gpt-4o-mini", cloud_privacy_acknowledged: true })]],
  rules: [],
  jbods: [{ id: "jbod_1", name: "JBOD 1", members: [] }, { id: "jbod_e2e", name: "Pool e2e", members: [["local1", 0]] }],
  cloud_accounts: [{ remote_name: "local1", provider: "local", display_name: "local1" },
    { remote_name: "gd", provider: "drive", display_name: "Drive de Ana" },
    { remote_name: "od", provider: "onedrive", display_name: "OneDrive" }],
};

// --- the stand-in for the user's browser opener, and the program ---------------------------------
// xdg-open, found first on the program's PATH, only notes the address; the script opens it.
const bin = mkdtempSync(join(tmpdir(), "vk-link-bin-"));
const opened = join(bin, "opened-urls.txt");
writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(join(bin, "xdg-open"), 0o755);
const openedUrls = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter(Boolean) : []);

const p = await startProgram(program, {
  urls: { GOOGLE_AUTH: `${fake.url}/o/oauth2/auth`, GOOGLE_TOKEN: `${fake.url}/token`, DRIVE_API: fake.url, DRIVE_UPLOAD: fake.url },
  env: { PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    VELTRIMAK_GOOGLE_CLIENT_ID: CLIENT.id, VELTRIMAK_GOOGLE_CLIENT_SECRET: CLIENT.secret },
  prepare: (data) => writeFileSync(join(data, "rclone.conf"), "[local1]\ntype = local\n", { mode: 0o600 }),
});
const sql = (query) => execFileSync("sqlite3", [join(p.data, "veltrimak.db"), query], { encoding: "utf8" }).trim();
held.rules = ["Fotos", "Facturas"].map((name) => {
  mkdirSync(join(p.home, name));
  return rule(p.home, name);
});
putFile("config_backup.json", JSON.stringify(held, null, 2));

// The alerts the page shows, in order; each is accepted.
const alerts = [];
try {
  await step("the program starts and writes its bridge token", () => p.ready());

  browser = await openPage("link", { onDialog: (d) => { alerts.push(d.message()); return d.accept(); } });
  const { page } = browser;
  const alertShown = (text) => until(() => alerts.includes(text), () => `alerts shown: ${JSON.stringify(alerts)}`, 15000);
  const linkState = page.locator("[data-section=link] [data-link-state]");
  const counts = () => page.locator("[data-dialog=restore] .backup-counts li").allTextContents();

  await step("past the wizard, the settings show no account linked", async () => {
    await pastWizard(page, p.base, p.token);
    await page.click("[data-nav=settings]");
    await linkState.waitFor({ timeout: 15000 });
    await until(async () => (await linkState.textContent()) === "No account linked",
      async () => `state line: ${JSON.stringify(await linkState.textContent())}`);
    check(await page.locator("[data-action=backup-now]").count() === 0, "Back up now is offered without a link");
  });

  await step("the link button opens the consent page, whose redirect links the account", async () => {
    await page.click("[data-section=link] [data-action=link]");
    await until(() => openedUrls().length === 1, () => `addresses opened: ${JSON.stringify(openedUrls())}`, 15000);
    const consent = new URL(openedUrls()[0]);
    check(`${consent.origin}${consent.pathname}` === `${fake.url}/o/oauth2/auth`, `consent address ${consent.origin}${consent.pathname}`);
    const q = consent.searchParams;
    check(q.get("client_id") === CLIENT.id && q.get("redirect_uri") === "http://localhost:19284",
      `client and redirect ${q.get("client_id")} ${q.get("redirect_uri")}`);
    check(/^[A-Za-z0-9_-]{43}$/.test(q.get("state") ?? "") && /^[A-Za-z0-9_-]{43}$/.test(q.get("code_challenge") ?? ""),
      `state ${q.get("state")} challenge ${q.get("code_challenge")}`);
    check(q.get("code_challenge_method") === "S256", `challenge method ${q.get("code_challenge_method")}`);
    // The user's browser: the consent page sends it back to the program's receiver.
    const tab = await browser.context.newPage();
    await tab.goto(openedUrls()[0]);
    await tab.getByText("Cuenta vinculada correctamente").waitFor({ timeout: 15000 });
    await tab.close();
    await until(async () => (await linkState.textContent()) === `Linked as ${EMAIL}`,
      async () => `state line: ${JSON.stringify(await linkState.textContent())}`);
    const exchange = google.exchanges.find((f) => f.grant_type === "authorization_code");
    check(exchange?.code === CODE, `the exchanged code ${JSON.stringify(exchange?.code)} (sent ${JSON.stringify(CODE)})`);
    const stored = sql("SELECT value FROM app_settings WHERE key='quilm_tokens'");
    check(stored.startsWith("ENC:") && !stored.includes(REFRESH), `the link is not stored encrypted: ${stored.slice(0, 12)}…`);
    check(sql("SELECT value FROM app_settings WHERE key='quilm_google_email'") === EMAIL, "the e-mail is not stored");
    check(driveFile("session_active.json").length === 1, `session files: ${driveFile("session_active.json").length}`);
    await browser.shot("01-linked");
  });

  await step("the backup the account held is offered with its counts", async () => {
    await page.locator("[data-dialog=restore]").waitFor({ timeout: 15000 });
    check((await page.locator("[data-dialog=restore] [data-backup-email]").textContent()) === EMAIL, "the backup's e-mail");
    const shown = await counts();
    check(JSON.stringify(shown) === JSON.stringify(["2 sync rules", "2 storage pools", "3 cloud accounts"]),
      `counts shown: ${JSON.stringify(shown)}`);
    await browser.shot("02-offered");
  });

  await step("restoring it adds the rules disabled and leaves credentials, bot access and the cloud consent alone", async () => {
    const before = sql("SELECT count(*) FROM sync_rules");
    const setting = (key) => sql(`SELECT value FROM app_settings WHERE key='${key}'`);
    const guarded = ["telegram_allowed_ids", "telegram_bot_token", "ai_openai_api_key"];
    const kept = guarded.map(setting);
    await page.click("[data-action=restore-confirm]");
    // This device never accepted cloud use: the backup's cloud provider is named as passed over.
    await alertShown("The configuration was restored. Veltrimak reloads now.\n\nai_config: proveedor en la nube 'openai' "
      + "(modelo 'gpt-4o-mini') no restaurado: este equipo no ha aceptado el aviso de privacidad; sigue con 'local' "
      + "(modelo 'Qwen3-4B-Q4_K_M')");
    await page.waitForLoadState("load");
    const ai = JSON.parse(sql("SELECT value FROM app_settings WHERE key='ai_config'") || "{}");
    check(ai.provider === "local" && ai.cloud_privacy_acknowledged === false, `ai_config now ${JSON.stringify(ai)}`);
    const rows = sql("SELECT name || '|' || enabled FROM sync_rules ORDER BY name").split("\n").filter(Boolean);
    check(before === "0" && JSON.stringify(rows) === JSON.stringify(["Facturas|0", "Fotos|0"]), `rules now ${JSON.stringify(rows)}`);
    check(sql("SELECT count(*) FROM sync_rules WHERE id IN ('r-Fotos','r-Facturas')") === "0", "the rules kept the backup's ids");
    check(sql("SELECT name FROM jbods WHERE id='jbod_e2e'") === "Pool e2e", "the backup's pool is missing");
    check(sql("SELECT value FROM app_settings WHERE key='max_workers'") === "3", "max_workers was not restored");
    guarded.forEach((key, i) => check(setting(key) === kept[i], `${key} changed from ${JSON.stringify(kept[i])} to ${JSON.stringify(setting(key))}`));
    check(sql("SELECT count(*) FROM app_settings WHERE key='quilm_tokens'") === "1", "the restore dropped the link");
  });

  let backupPools = 0;
  await step("Back up now writes the device's configuration into the account", async () => {
    // The account view keeps the names of the accounts it lists; the backup carries those.
    await page.click("[data-nav=cluster]");
    await page.locator(".account[data-remote=local1]").waitFor({ timeout: 15000 });
    await page.click("[data-nav=settings]");
    await until(async () => (await linkState.textContent().catch(() => "")) === `Linked as ${EMAIL}`,
      async () => `state line: ${JSON.stringify(await linkState.textContent().catch(() => null))}`);
    const last = alerts.length;
    await page.click("[data-action=backup-now]");
    await alertShown("The configuration was backed up.");
    check(alerts.length === last + 1, `alerts: ${JSON.stringify(alerts.slice(last))}`);
    const files = driveFile("config_backup.json");
    check(files.length === 1, `${files.length} backup files in the account`);
    const written = JSON.parse(files[0].content);
    check(written.google_email === EMAIL && written.created_at !== held.created_at, `written backup ${files[0].content.slice(0, 200)}`);
    const names = written.rules.map((r) => r.name).sort();
    check(JSON.stringify(names) === JSON.stringify(["Facturas", "Fotos"]), `rules in the backup ${JSON.stringify(names)}`);
    const pools = Number(sql("SELECT count(*) FROM jbods"));
    check(written.jbods.length === pools, `${written.jbods.length} pools in the backup, ${pools} in the database`);
    check(JSON.stringify(written.cloud_accounts.map((a) => a.remote_name)) === JSON.stringify(["local1"]),
      `accounts in the backup ${JSON.stringify(written.cloud_accounts)}`);
    const keys = written.settings.map(([k]) => k);
    for (const key of ["quilm_tokens", "quilm_own_logout_tokens", "quilm_linked_at"])
      check(!keys.includes(key), `${key} is in the backup`);
    check(!files[0].content.includes(ACCESS) && !files[0].content.includes(REFRESH), "a token is in the backup");
    backupPools = pools;
  });

  await step("the restore button shows that backup's counts, and Cancel restores nothing", async () => {
    await page.click("[data-action=restore]");
    await page.locator("[data-dialog=restore]").waitFor({ timeout: 15000 });
    const shown = await counts();
    check(JSON.stringify(shown) === JSON.stringify(["2 sync rules", `${backupPools} storage pools`, "1 cloud accounts"]),
      `counts shown: ${JSON.stringify(shown)}`);
    await browser.shot("03-restore-dialog");
    await page.locator(".modal-actions button").filter({ hasText: "Cancel" }).click();
    await page.locator("[data-dialog=restore]").waitFor({ state: "detached" });
    check(sql("SELECT count(*) FROM sync_rules") === "2", "Cancel changed the rules");
  });

  await step("no secret of the sign-in reaches the program's output", async () => {
    const consent = google.consents[0] ?? {};
    const verifier = google.exchanges.find((f) => f.grant_type === "authorization_code")?.code_verifier;
    for (const [name, secret] of [["access token", ACCESS], ["refresh token", REFRESH], ["client secret", CLIENT.secret],
      ["state", consent.state], ["verifier", verifier], ["code", CODE], ["encoded code", encodeURIComponent(CODE)]])
      check(secret && !p.output.includes(secret), `the ${name} ${secret ? "appears in the output" : "is unknown"}`);
    check(google.unknown.length === 0, `requests the fakes do not know: ${google.unknown.join(", ")}`);
  });

  await step("every command the page called exists and the page logged no errors", () => browser.checkErrors());
} finally {
  await browser?.close();
  await p.stop();
  fake.server.close();
  rmSync(bin, { recursive: true, force: true });
  if (counts.failed) console.log(`--- program output (last 60 lines) ---\n${p.tail()}`);
}
console.log(`program link e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
