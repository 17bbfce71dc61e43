// Drives the built page in Debian's Chromium against the fake test bridge: the wizard on first
// start, closing it, a rule made in the editor, the cluster view, a Telegram approval, the AI
// settings, the assistant chat, the settings with the language picker, a configuration restore
// and the factory reset. Screenshots go to test-artifacts/.
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startFakeBridge } from "./fake-bridge.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const artifacts = join(web, "test-artifacts");
mkdirSync(artifacts, { recursive: true });
for (const f of readdirSync(artifacts)) if (f.startsWith("failed-")) rmSync(join(artifacts, f));
const CHROMIUM = process.env.VELTRIMAK_CHROMIUM ?? "/usr/bin/chromium";

let passed = 0, failed = 0;
async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    // what the page showed when the step gave up
    await page?.screenshot({ path: join(artifacts, `failed-${failed}.png`) }).catch(() => {});
    console.log(`FAIL ${name}\n     ${String(e?.message ?? e).split("\n").slice(0, 6).join("\n     ")}`);
  }
}
function check(cond, text) { if (!cond) throw new Error(text); }
const lastCall = (calls, cmd) => [...calls].reverse().find((c) => c.cmd === cmd);
/** Waits up to 5 s for a condition on the fake bridge's side. */
async function until(cond, text) {
  for (let i = 0; i < 50; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(text);
}

const bridge = await startFakeBridge({ dist: join(web, "dist") });
bridge.state.pickFolder = "/home/ana/Documentos";
const profile = mkdtempSync(join(tmpdir(), "vk-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: CHROMIUM,
  headless: true,
  viewport: { width: 1200, height: 820 },
  locale: "en-US",
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
});
const page = context.pages()[0] ?? await context.newPage();
const consoleErrors = [];
page.on("console", (m) => { if (m.type() === "error") consoleErrors.push(m.text()); });
page.on("pageerror", (e) => consoleErrors.push(String(e)));
const dialogs = [];
page.on("dialog", (d) => { dialogs.push(d.message()); d.type() === "confirm" ? d.accept() : d.dismiss(); });
const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`) });
/** A reloaded page reads the test bridge's events from the start, so the earlier Telegram request comes back. */
const dismissReplayedRequest = () => page.getByRole("button", { name: "Reject" }).click({ timeout: 4000 }).catch(() => {});

try {
  await step("a page load without the token is refused", async () => {
    const res = await fetch(`${bridge.base}/index.html`);
    check(res.status === 401, `status ${res.status}`);
  });

  await step("first start shows the wizard", async () => {
    await page.goto(`${bridge.base}/index.html?token=${bridge.token}`);
    await page.locator(".wizard[data-step=welcome]").waitFor({ timeout: 10000 });
    check(!page.url().includes("token="), `token still in ${page.url()}`);
    await shot("01-wizard-welcome");
  });

  await step("the rclone step shows the version and moves on to the link step", async () => {
    await page.click("[data-action=start]");
    await page.getByText("rclone v1.60.1-DEV").waitFor({ timeout: 5000 });
    await page.locator(".wizard[data-step=link]").waitFor({ timeout: 5000 });
  });

  await step("the language picker switches the texts at once and stores the choice", async () => {
    await page.selectOption(".wizard .lang-select", "es");
    await page.getByText("Vincula tu cuenta de Google").waitFor({ timeout: 5000 });
    await until(() => lastCall(bridge.calls, "save_settings")?.args.settings.language === "es", "language not saved");
    check(await page.evaluate(() => localStorage.getItem("veltrimak_language")) === "es", "local storage not written");
    await shot("02-wizard-link-es");
    await page.selectOption(".wizard .lang-select", "en");
    await page.getByText("Link your Google account").waitFor({ timeout: 5000 });
  });

  await step("a session conflict opens the conflict dialog with e-mail and device", async () => {
    bridge.state.authorizeError = JSON.stringify({ error: "SESSION_EXISTS", email: "ana@example.com", device: "OFFICE-PC", last_seen: "2026-05-01T10:00:00Z" });
    await page.click("[data-action=link]");
    await page.getByText('The account ana@example.com is already linked on "OFFICE-PC".').waitFor({ timeout: 5000 });
    const id = lastCall(bridge.calls, "quilm_authorize")?.args.deviceId ?? "";
    check(/^wizard_\d+$/.test(id), `device id ${id}`);
    await shot("03-wizard-session-conflict");
    await page.getByRole("button", { name: "Cancel" }).click();
    bridge.state.authorizeError = null;
  });

  await step("skipping leads through cloud and folder to the end", async () => {
    await page.click(".wizard[data-step=link] [data-action=skip]");
    await page.locator(".wizard[data-step=cloud]").waitFor();
    await shot("04-wizard-cloud");
    await page.click(".wizard[data-step=cloud] [data-action=skip]");
    await page.click(".wizard[data-step=folder] [data-action=continue]");
    await page.locator(".wizard[data-step=done]").waitFor();
  });

  await step("ending the wizard stores wizard_completed", async () => {
    await page.click("[data-action=finish]");
    await page.locator(".wizard").waitFor({ state: "detached" });
    await until(() => bridge.state.settings.wizard_completed === true, "wizard_completed not stored");
  });

  await step("the dashboard polls the status every 3 s", async () => {
    // One account and no rule yet: nothing is synchronised, and the line says why.
    await page.locator("[data-status=nothing_to_sync]").waitFor();
    const waits = await page.locator("[data-status-waits]").textContent();
    check(waits === "no sync rule", `status waits for: ${JSON.stringify(waits)}`);
    const count = () => bridge.calls.filter((c) => c.cmd === "get_app_status").length;
    const before = count();
    await page.waitForTimeout(3400);
    check(count() > before, "no new status request");
    bridge.state.history = [{ filename: "informe.pdf", local_path: "/home/ana/Documentos/informe.pdf", target_name: "Main pool",
      status: "completed", timestamp: new Date(Date.now() - 120000).toISOString().slice(0, 19).replace("T", " "), size_bytes: 204800, error_message: null }];
    await page.getByText("informe.pdf").waitFor({ timeout: 5000 });
    check(await page.locator(".activity-item .age").first().textContent() === "2m", "age");
    await shot("05-dashboard");
  });

  await step("a rule made in the editor goes to the pool chosen", async () => {
    await page.click("[data-nav=rules]");
    await page.getByText("No sync rules yet").waitFor();
    await page.click("[data-action=add-rule]");
    await page.click("[data-action=save]");
    await page.getByText("✗ Error").waitFor();
    check(!bridge.calls.some((c) => c.cmd === "save_sync_rule"), "an empty rule was sent");
    await page.fill("input[name=name]", "Documentos");
    await page.click("[data-action=browse]");
    await page.waitForFunction(() => document.querySelector("input[name=source_path]")?.value === "/home/ana/Documentos");
    await page.check("[data-jbod=jbod_1] input[type=checkbox]");
    await page.fill("[data-jbod=jbod_1] .remote-path", "/docs");
    await page.click("[data-mode=interval]");
    await page.fill("input[name=interval_minutes]", "30");
    await shot("06-rule-editor");
    await page.click("[data-action=save]");
    await page.getByText("✓ Rule saved!").waitFor();
    await page.locator(".rule-card").waitFor({ timeout: 5000 });
    const rule = lastCall(bridge.calls, "save_sync_rule").args.rule;
    check(/^[0-9a-f-]{36}$/.test(rule.id), `rule id ${rule.id}`);
    check(rule.sync_mode === "interval" && rule.interval_minutes === 30, "mode");
    check(rule.filter_preset === "default" && rule.conflict_strategy === "keep_local", "defaults");
    const t = rule.targets[0];
    check(rule.targets.length === 1 && t.protocol === "jbod" && t.jbod_id === "jbod_1" && t.remote_name === "Main pool" && t.remote_path === "/docs",
      JSON.stringify(rule.targets));
    await page.getByText("Every 30 min").waitFor();
    await shot("07-rules-list");
  });

  await step("the editor says where a path starts on the server an alias names", async () => {
    const server = (remote, start) => ({ type: "sftp", remote, start });
    const alias = (remote_name, s) => ({
      remote_name, provider: "alias", display_name: remote_name, used_bytes: 0, total_bytes: 0,
      connected: true, enabled: true, jbod_id: "jbod_2", server: s,
    });
    bridge.state.jbods.push({ id: "jbod_2", name: "Servers", members: [], total_bytes: 0, used_bytes: 0 });
    // Aliases of `nas:`, `nas:.` and `nas:/srv`, and one of a remote that is no server.
    bridge.state.accounts.push(alias("a_nas", server("nas", "cloud_folder")), alias("a_home", server("nas", "home")),
      alias("a_srv", server("nas", "root")), alias("a_disk", null));
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=rules]");
    await page.click("[data-action=add-rule]");
    await page.check("[data-jbod=jbod_2] input[type=checkbox]");
    const note = (m) => page.locator(`[data-places=jbod_2] [data-member=${m}] [data-place-note]`);
    const root = "SFTP: this path starts at the server's root folder, not at the account's home folder. For a folder in its home, put an rclone alias of “nas:.” into the pool instead of this account.";
    const home = "SFTP: this path starts at the account's home folder on the server.";
    for (const [path, expected] of [
      ["/Fotos", { a_nas: root, a_home: home, a_srv: root }],
      ["Fotos", { a_nas: home, a_home: home, a_srv: root }],
    ]) {
      await page.fill("[data-jbod=jbod_2] .remote-path", path);
      await page.locator(`[data-places=jbod_2] [data-member=a_nas] code`).filter({ hasText: `a_nas:${path}` }).waitFor();
      for (const [m, text] of Object.entries(expected)) {
        const shown = await note(m).textContent();
        check(shown === text, `${m} at ${path}: ${shown}`);
      }
      check(await note("a_disk").count() === 0, `a_disk at ${path} has a note`);
    }
    await shot("07b-server-notes");
    await page.getByRole("button", { name: "Cancel" }).click();
    bridge.state.jbods.pop();
    bridge.state.accounts.splice(1);
  });

  await step("the cluster view shows the pool and its account", async () => {
    await page.click("[data-nav=cluster]");
    await page.locator("[data-jbod=jbod_1] [data-remote=local1]").waitFor();
    await page.getByText("Backup disk").waitFor();
    await page.getByText("3.0 GB / 100.0 GB").first().waitFor();
    check(await page.locator("[data-jbod=jbod_1] .icon-btn.danger[title=Delete]").count() === 0, "single pool has a delete button");
    await shot("08-cluster");
  });

  await step("a Telegram request opens the approval dialog and approving sends the user id", async () => {
    bridge.emit("telegram_auth_request", { user_id: 4242, username: "ana_b", first_name: "Ana" });
    await page.getByText("@ana_b").waitFor({ timeout: 8000 });
    await shot("09-handshake");
    await page.getByRole("button", { name: "Approve" }).click();
    await until(() => lastCall(bridge.calls, "approve_telegram_user")?.args.userId === 4242, "approve not sent");
  });

  await step("the help dialog jumps to a section and closes on a click outside", async () => {
    await page.click(".sidebar-foot [title=Help]");
    await page.getByRole("button", { name: "About", exact: true }).click();
    await page.locator("#help-about").getByText("Privacy policy").waitFor();
    await shot("10-help");
    await page.mouse.click(5, 400);
    await page.locator(".help").waitFor({ state: "detached" });
  });

  await step("the inbox view offers disconnect while a device is linked, and connects a bot token", async () => {
    await page.click("[data-nav=inbox]");
    await page.getByText("A device is linked to the bot.").waitFor();
    await page.getByRole("button", { name: "Disconnect", exact: true }).click();
    await until(() => bridge.state.settings.telegram_allowed_ids.length === 0, "ids not cleared");
    await page.fill("input[name=bot_token]", "123:abc");
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await until(() => bridge.state.settings.telegram_bot_token === "123:abc", "token not saved");
    await until(() => bridge.calls.some((c) => c.cmd === "start_telegram_bot"), "bot not started");
    await shot("11-inbox");
  });


  await step("the AI view follows a download every 3 s and stops polling when left", async () => {
    await page.click("[data-nav=ai]");
    await page.locator("[data-model='Qwen3-8B-Q4_K_M']").waitFor();
    check(await page.locator("[data-model='Qwen3-1.7B-Q4_K_M']").getByText("Installed").count() === 1, "installed badge");
    await page.click("[data-model='Qwen3-8B-Q4_K_M'] [data-action=download]");
    await page.locator("[data-engine=Downloading]").waitFor({ timeout: 5000 });
    const pct = () => page.locator(".download-pct").textContent();
    const first = await pct();
    await page.waitForTimeout(3300);
    const second = await pct();
    check(first !== second, `progress stayed at ${first}`);
    await shot("12-ai-download");
    const polls = () => bridge.calls.filter((c) => c.cmd === "get_ai_status").length;
    const beforeCancel = polls();
    await page.click("[data-action=cancel-download]");
    await page.locator("[data-engine=Downloading]").waitFor({ state: "detached", timeout: 5000 });
    // The cancel's refresh and the ended download's refresh both come after the download's failure was handled.
    await until(() => polls() >= beforeCancel + 2, "the status was not asked again after the cancel");
    check(await page.getByText("✗").count() === 0, "a cancelled download showed a failure line");
    await page.click("[data-nav=dashboard]");
    const left = polls();
    await page.waitForTimeout(3400);
    check(polls() === left, "the AI view kept polling after it was left");
  });

  await step("OpenAI asks for the privacy notice; Cancel keeps local, accepting lists its models", async () => {
    await page.click("[data-nav=ai]");
    await page.locator("[data-provider=openai]").waitFor();
    await page.click("[data-provider=openai]");
    await page.getByText("Use OpenAI?").waitFor();
    await shot("13-ai-privacy-notice");
    await page.getByRole("button", { name: "Cancel" }).click();
    check((await page.getAttribute("[data-provider=local]", "class")).includes("active"), "provider changed on cancel");
    await page.click("[data-provider=openai]");
    await page.click("[data-action=accept-notice]");
    await page.locator("[data-current-model]").getByText("GPT-4o").waitFor({ timeout: 5000 });
    await page.click("[data-action=save-ai]");
    await page.getByText("✓ Settings saved").waitFor();
    const cfg = bridge.state.ai.config;
    check(cfg.provider === "openai" && cfg.model_id === "gpt-4o" && cfg.cloud_privacy_acknowledged === true, JSON.stringify(cfg));
    await shot("14-ai-cloud");
  });

  await step("the chat finds files, ignores a second send, and confirms an action over 3 files", async () => {
    await page.click("[data-action=open-chat]");
    await page.getByText("Find my latest invoice").waitFor();
    await page.locator("[data-chat-header]").getByText("OpenAI · gpt-4o").waitFor({ timeout: 5000 });
    await page.fill("input[name=chat_message]", "busca los informes");
    await page.press("input[name=chat_message]", "Enter");
    await page.locator("[data-chat-header]").getByText("Thinking…").waitFor();
    await page.fill("input[name=chat_message]", "otra pregunta");
    await page.press("input[name=chat_message]", "Enter");
    await page.getByText("3 files found").waitFor({ timeout: 5000 });
    check(bridge.calls.filter((c) => c.cmd === "ai_chat").length === 1, "a second message went out while waiting");
    check(await page.getByText("1.6 MB").count() === 1 && await page.getByText("912 B").count() === 1, "result sizes");
    for (const box of await page.locator(".chat-result input[type=checkbox]").all()) await box.check();
    await page.click("[data-file-action=delete]");
    await page.getByRole("button", { name: "Yes, all of them" }).waitFor({ timeout: 5000 });
    await page.getByRole("button", { name: "No, none of them" }).waitFor();
    const sent = lastCall(bridge.calls, "ai_chat").args.message;
    check(sent === `delete these files: ${bridge.state.chat.entries.at(-1).affected_files.join(",")}` && sent.split(",").length === 3, sent);
    await shot("15-chat-confirm");
    await page.getByRole("button", { name: "Yes, all of them" }).click();
    await page.locator("[data-resolution=confirmed]").waitFor();
    await page.getByText("3 archivos procesados.").waitFor();
    await page.click("[data-action=close-chat]");
  });

  await step("general settings are saved and read back", async () => {
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=sync]").waitFor();
    await page.locator("[data-section=general] .switch").click();
    await page.fill("input[name=max_workers]", "6");
    await page.selectOption("select[name=bandwidth_limit_kbps]", "1024");
    await page.click("[data-level=all]");
    const before = JSON.stringify(bridge.state.settings);
    bridge.state.saveSettingsError = "Error guardando ajustes: database is locked";
    await page.click("[data-action=save-settings]");
    await page.locator(".view-head .flash-error").getByText("✗ Error guardando ajustes: database is locked").waitFor();
    check(JSON.stringify(bridge.state.settings) === before, "a failed save changed the settings");
    bridge.state.saveSettingsError = null;
    await page.click("[data-action=save-settings]");
    await page.getByText("✓ Settings saved").waitFor();
    const s = bridge.state.settings;
    check(s.start_with_os === false && s.max_workers === 6 && s.bandwidth_limit_kbps === 1024 && s.notification_level === "all"
      && s.telegram_bot_token === "123:abc", JSON.stringify(s));
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=sync]").waitFor();
    check(await page.inputValue("input[name=max_workers]") === "6", "max_workers not read back");
    check(await page.inputValue("select[name=bandwidth_limit_kbps]") === "1024", "bandwidth not read back");
    check(!(await page.isChecked("[data-section=general] .switch input")), "start_with_os not read back");
    await shot("16-settings");
  });

  await step("the language picker translates a language with progress, switches to it, and leaves it when deleted", async () => {
    await page.click("[data-action=language]");
    await page.locator("[data-panel=languages] [data-lang=ja] [data-action=translate]").waitFor();
    check(await page.locator("[data-lang=fr]").getByText("2 texts missing").count() === 1, "missing keys mark");
    await shot("17-language-manager");
    await page.click("[data-lang=ja] [data-action=translate]");
    await page.getByText("Traduciendo a Japanese...").waitFor();
    await page.locator("[data-progress]").getByText("2 of 3 · backup_cluster").waitFor({ timeout: 5000 });
    check(await page.locator("[data-lang=ko] [data-action=translate]").isDisabled(), "actions enabled during a run");
    await shot("18-language-translate");
    await page.locator("[data-lang=ja] [data-action=select]").waitFor({ timeout: 5000 });
    await page.click("[data-lang=ja] [data-action=select]");
    await page.locator("h1").getByText("設定").waitFor();
    check(await page.evaluate(() => localStorage.getItem("veltrimak_language")) === "ja", "language not stored");
    await page.click("[data-action=language]");
    await page.click("[data-lang=ja] [data-action=remove]");
    await page.locator("h1").getByText("Settings").waitFor({ timeout: 5000 });
    check(dialogs.some((d) => d.includes("Delete the translation of 日本語?")), "no delete confirmation");
    await page.click("[data-action=save-settings]");
    await until(() => bridge.state.settings.language === "en", "language in the form not English");
  });

  await step("restoring a backup reloads the page and shows the restored settings", async () => {
    bridge.state.quilm = { linked: true, email: "ana@example.com", reauth_required: false };
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=settings]");
    await page.click("[data-action=restore]");
    await page.locator("[data-dialog=restore]").getByText("1 cloud accounts").waitFor();
    await shot("19-backup-restore");
    await Promise.all([page.waitForEvent("load"), page.click("[data-action=restore-confirm]")]);
    check(dialogs.at(-1) === "The configuration was restored. Veltrimak reloads now.", dialogs.at(-1));
    await dismissReplayedRequest();
    await page.click("[data-nav=settings]");
    await page.locator("[data-section=sync]").waitFor();
    check(await page.inputValue("input[name=max_workers]") === "3", "restored max_workers not shown");
    check((await page.getAttribute("[data-level=silent]", "class")).includes("active"), "restored level not shown");
  });

  await step("with a rule stored, a reload shows no wizard", async () => {
    bridge.state.settings.wizard_completed = false;
    await page.reload();
    await page.locator(".nav").waitFor();
    await page.waitForTimeout(500);
    check(await page.locator(".wizard").count() === 0, "wizard shown");
  });


  await step("the factory reset waits for RESET and starts the program over", async () => {
    await dismissReplayedRequest();
    await page.click("[data-nav=settings]");
    await page.click("[data-action=open-reset]");
    for (const typed of ["reset", "RESET "]) {
      await page.fill("input[name=reset_confirm]", typed);
      check(await page.isDisabled("[data-action=hard-reset]"), `enabled for ${JSON.stringify(typed)}`);
    }
    await page.fill("input[name=reset_confirm]", "RESET");
    await shot("20-factory-reset");
    await Promise.all([page.waitForEvent("load"), page.click("[data-action=hard-reset]")]);
    await page.locator(".wizard[data-step=welcome]").waitFor({ timeout: 10000 });
  });

  await step("the page logged no errors", async () => {
    check(consoleErrors.length === 0, consoleErrors.join("\n"));
  });
} finally {
  await context.close().catch(() => {});
  await bridge.close();
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
