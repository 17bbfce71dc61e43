// The real program's page in Debian's Chromium, for the scripts that drive it through its test
// bridge: a fresh profile, the page's errors, dialogs and unknown commands kept for one check at
// the end, and screenshots in web/test-artifacts under the script's prefix.
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { check } from "./program-harness.mjs";

const CHROMIUM = process.env.VELTRIMAK_CHROMIUM ?? "/usr/bin/chromium";
const artifacts = join(dirname(fileURLToPath(import.meta.url)), "..", "test-artifacts");

/**
 * Screenshots of an earlier run with the same prefix are removed first. `onDialog` answers the
 * page's alerts and confirmations; without it any dialog counts as an error.
 */
export async function openPage(prefix, { onDialog = null, viewport = { width: 1200, height: 900 } } = {}) {
  mkdirSync(artifacts, { recursive: true });
  for (const f of readdirSync(artifacts)) if (f.startsWith(`${prefix}-`)) rmSync(join(artifacts, f));
  const profile = mkdtempSync(join(tmpdir(), `vk-${prefix}-chromium-`));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    locale: "en-US",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  const missing = new Set();
  const replies = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(`console: ${m.text()}`); });
  page.on("response", (res) => {
    if (!res.url().endsWith("/ipc/invoke")) return;
    replies.push(res.json().then((reply) => {
      const cmd = res.request().postDataJSON()?.cmd;
      if (reply?.ok === false && reply.error === `Command ${cmd} not found`) missing.add(cmd);
    }).catch(() => {}));
  });
  page.on("dialog", (d) => {
    if (onDialog) return onDialog(d);
    errors.push(`unexpected dialog: ${d.message()}`);
    return d.dismiss();
  });

  /** The commands the page called that the program answered with "not found". */
  async function missingCommands() {
    await Promise.all(replies);
    return [...missing];
  }
  /** What the page logged besides the error lines of a missing command. */
  async function otherErrors() {
    await Promise.all(replies);
    return errors.filter((e) => ![...missing].some((c) => e.endsWith(`Command ${c} not found`)));
  }

  return {
    page,
    context,
    /** Counted by `checkErrors` like the page's own errors. */
    error: (text) => errors.push(text),
    shot: (name) => page.screenshot({ path: join(artifacts, `${prefix}-${name}.png`) }),
    missingCommands,
    otherErrors,
    /** Every command the page called exists, and it logged nothing else. */
    async checkErrors() {
      const absent = await missingCommands();
      check(absent.length === 0, `the program has no command ${absent.join(", ")}`);
      const other = await otherErrors();
      check(other.length === 0, other.join("\n"));
    },
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

/** Opens the page with the bridge token and walks past the first-start wizard. */
export async function pastWizard(page, base, token) {
  await page.goto(`${base}/index.html?token=${token}`);
  await skipWizard(page);
}

/** Every step of the wizard the page shows, skipped or passed with what it proposes. */
export async function skipWizard(page) {
  await page.click(".wizard[data-step=welcome] [data-action=start]", { timeout: 15000 });
  await page.click(".wizard[data-step=link] [data-action=skip]", { timeout: 15000 });
  await page.click(".wizard[data-step=cloud] [data-action=skip]");
  await page.click(".wizard[data-step=folder] [data-action=continue]");
  await page.click(".wizard[data-step=done] [data-action=finish]");
  await page.locator(".wizard").waitFor({ state: "detached" });
}
