// Drives the REAL program's language manager through its test bridge in Debian's Chromium, with
// the OpenAI-compatible provider pointed at a fake chat endpoint on 127.0.0.1 that "translates" by
// prefixing every text: a built-in language that lacks texts repaired from the page and then reset,
// a language generated chunk by chunk (one chunk refused three times, then translated key by key)
// with its progress on the bridge's event stream and its new status in the page, and a provider
// that fails leaving no file and the completion gate's text.
// Usage (needs an X display and a session bus):
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" node program-language-e2e.mjs PROGRAM
import { existsSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { check, readBody, sendJson, serve, sleep, startProgram, stepper, until } from "./program-harness.mjs";
import { openPage, pastWizard } from "./program-page.mjs";

const program = process.argv[2] && resolve(process.argv[2]);
if (!program || !existsSync(program)) {
  console.error(`usage: node program-language-e2e.mjs PATH-TO-PROGRAM (got ${program ?? "nothing"})`);
  process.exit(2);
}
let browser = null;
const { step, counts } = stepper(async (n) => browser?.shot(`failed-${n}`));

// --- the fake provider -------------------------------------------------------------------------
const USER = "<|im_start|>user\n";
const ASSISTANT = "<|im_start|>assistant";
const isChunkPrompt = (prompt) => prompt.includes("Translate this JSON section");
const payloadOf = (prompt) => prompt.slice(prompt.indexOf(USER) + USER.length, prompt.lastIndexOf(ASSISTANT));
const sectionOf = (prompt) => /\nSection: ([^\n]*)\n/.exec(prompt)?.[1] ?? "";
function prefixTexts(value, prefix) {
  if (typeof value === "string") return prefix + value;
  if (value && typeof value === "object" && !Array.isArray(value))
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, prefixTexts(v, prefix)]));
  return value;
}
/** The prefixing translation of a chunk or single-key prompt, in the language's own prefix. */
function translated(prompt) {
  const prefix = `${/Translate this (?:JSON section|single UI string) to ([^.]*)\./.exec(prompt)?.[1] ?? "?"}:`;
  const payload = payloadOf(prompt);
  return isChunkPrompt(prompt) ? JSON.stringify(prefixTexts(JSON.parse(payload), prefix)) : prefix + payload;
}

const provider = { mode: "translate", refused: null, refusals: 0, requests: 0, authorization: new Set() };
const openai = await serve(async (req, res) => {
  const body = await readBody(req);
  if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
    sendJson(res, 404, { error: { message: "not here" } });
    return;
  }
  provider.requests++;
  provider.authorization.add(req.headers.authorization ?? "");
  if (provider.mode === "fail") {
    sendJson(res, 500, { error: { message: "provider down" } });
    return;
  }
  // A model takes its time: long enough for the page to show what runs.
  await sleep(25);
  const prompt = JSON.parse(body).messages?.[0]?.content ?? "";
  let content = translated(prompt);
  // The first chunk of a run in "refuse-first" mode gets prose every time.
  if (provider.mode === "refuse-first" && isChunkPrompt(prompt)) {
    provider.refused ??= sectionOf(prompt);
    if (sectionOf(prompt) === provider.refused) {
      provider.refusals++;
      content = "Sorry, I cannot translate that.";
    }
  }
  sendJson(res, 200, { choices: [{ message: { content } }], usage: { completion_tokens: 5 } });
});

// --- the program ---------------------------------------------------------------------------------
const p = await startProgram(program, { urls: { OPENAI_API: openai.url } });
const localeFile = (code) => join(p.data, "i18n", `${code}.json`);
/** Every event on the bridge's stream so far. */
const events = async () => {
  const res = await fetch(`${p.base}/ipc/events?after=0`, { headers: { Authorization: `Bearer ${p.token}` } });
  return (await res.json()).events ?? [];
};

const confirms = [];
try {
  await step("the program starts and takes the OpenAI-compatible provider through its bridge", async () => {
    await p.ready();
    await p.invoke("save_ai_config", { config: { provider: "openai", model_id: "gpt-fake", cloud_privacy_acknowledged: true } });
    await p.invoke("save_ai_provider_api_key", { provider: "openai", apiKey: "sk-lang-e2e" });
  });

  browser = await openPage("lang", { onDialog: (d) => {
    if (d.type() !== "confirm") {
      browser.error(`unexpected dialog: ${d.message()}`);
      return d.dismiss();
    }
    confirms.push(d.message());
    return d.accept();
  } });
  const { page } = browser;
  const line = (code) => page.locator(`.lang-line[data-lang=${code}]`);
  const openLanguages = async () => {
    await page.click("[data-nav=dashboard]");
    await page.click("[data-nav=settings]");
    await page.click("[data-action=language]", { timeout: 15000 });
    await page.locator("[data-panel=languages] .lang-line").first().waitFor({ timeout: 15000 });
  };
  const status = async (code) => (await p.invoke("list_language_status", { currentLang: "en" })).find((s) => s.code === code);
  let missingFr = [];

  await step("the language manager lists every language with its status", async () => {
    await pastWizard(page, p.base, p.token);
    await openLanguages();
    const codes = await page.locator(".lang-line").evaluateAll((els) => els.map((e) => e.dataset.lang));
    check(codes.length === 15 && codes[0] === "es" && codes[1] === "en", `lines ${JSON.stringify(codes)}`);
    missingFr = (await status("fr")).missing_keys;
    check(missingFr.length > 0, "the built-in French text lacks no keys");
    await until(async () => (await line("fr").locator(".badge-warn").textContent().catch(() => "")) === `${missingFr.length} texts missing`,
      async () => `fr marks: ${JSON.stringify(await line("fr").locator(".lang-marks").textContent())}`);
    check(await line("en").locator(".badge-on").count() === 1, "English is not marked active");
    check(await line("es").locator("[data-action=repair]").count() === 0, "complete Spanish offers a repair");
    await browser.shot("01-languages");
  });

  await step("Repair completes a built-in language through the provider and writes its file", async () => {
    // The start installs the shipped French table as its file, missing the same texts.
    const installed = JSON.parse(readFileSync(localeFile("fr"), "utf8"));
    const before = (path) => path.split(".").reduce((v, k) => v?.[k], installed);
    check(missingFr.every((k) => typeof before(k) !== "string"), "the installed fr.json has texts it should miss");
    await line("fr").locator("[data-action=repair]").click();
    await page.locator("[data-operation]").filter({ hasText: "Reparando traducción fr..." }).waitFor({ timeout: 15000 });
    check(await page.locator("[data-panel=languages] button[data-action]:not([disabled])").count() === 0,
      "actions stay enabled while the repair runs");
    await page.locator("[data-operation]").waitFor({ state: "detached", timeout: 60000 });
    check(await page.locator("[data-notice]").count() === 0, `notice: ${await page.locator("[data-notice]").textContent().catch(() => "")}`);
    check(existsSync(localeFile("fr")), "no fr.json after the repair");
    const file = JSON.parse(readFileSync(localeFile("fr"), "utf8"));
    const leaf = (path) => path.split(".").reduce((v, k) => v?.[k], file);
    // The repair names the language by its code.
    const unfilled = missingFr.filter((k) => typeof leaf(k) !== "string" || !leaf(k).startsWith("fr:"));
    check(unfilled.length === 0, `keys not repaired: ${unfilled.slice(0, 5).join(", ")}`);
    check(file._meta?.auto_generated === true && file._meta?.chunks_total === 0, `_meta ${JSON.stringify(file._meta)}`);
    await until(async () => await line("fr").locator(".badge-warn").count() === 0, () => "fr still shows missing texts");
    check(await line("fr").locator(".badge-ai").count() === 1, "fr is not marked as an AI translation");
    check(await line("fr").locator("[data-action=remove]").textContent() === "Reset language", "fr offers no reset");
    await browser.shot("02-repaired");
  });

  await step("Reset deletes the file after a confirmation and the built-in text shows again", async () => {
    await line("fr").locator("[data-action=remove]").click();
    await until(() => !existsSync(localeFile("fr")), () => "fr.json is still there", 15000);
    check(JSON.stringify(confirms) === JSON.stringify(["Delete the translation of Français?"]), `confirmations ${JSON.stringify(confirms)}`);
    await until(async () => (await line("fr").locator(".badge-warn").textContent().catch(() => "")) === `${missingFr.length} texts missing`,
      async () => `fr marks: ${JSON.stringify(await line("fr").locator(".lang-marks").textContent())}`);
    check(await line("fr").locator(".badge-ai").count() === 0, "fr still marked as an AI translation");
  });

  let result = null;
  let chunks = [];
  await step("a chunked translation through the bridge sends one progress event a chunk", async () => {
    provider.mode = "refuse-first";
    result = await p.invoke("translate_i18n_chunked", { langCode: "ko", langName: "Korean" });
    check(result?.success === true, `result ${JSON.stringify(result).slice(0, 300)}`);
    chunks = result.chunks;
    check(provider.refusals === 3, `the refused chunk was asked ${provider.refusals} times`);
    check(chunks[0].section_name === provider.refused && chunks[0].status === "Failed" && chunks[0].retries === 3,
      `first chunk ${JSON.stringify(chunks[0])}`);
    check(result.translated_keys === result.total_keys, `${result.translated_keys} of ${result.total_keys} keys`);
    // No run before this one sent any.
    const progress = (await events()).filter((e) => e.name === "translation_progress");
    check(progress.length === chunks.length, `${progress.length} progress events for ${chunks.length} chunks`);
    progress.forEach((e, i) => {
      check(JSON.stringify(Object.keys(e.payload)) === JSON.stringify(["chunk_name", "current", "lang_code", "total"]),
        `event keys ${JSON.stringify(Object.keys(e.payload))}`);
      check(e.payload.current === i + 1 && e.payload.total === chunks.length && e.payload.lang_code === "ko" &&
        e.payload.chunk_name === chunks[i].section_name, `event ${i + 1}: ${JSON.stringify(e.payload)}`);
    });
    check([...provider.authorization].join() === "Bearer sk-lang-e2e", `authorization ${[...provider.authorization].join()}`);
  });

  await step("the generated file carries its _meta and the page lists the language as complete", async () => {
    const file = JSON.parse(readFileSync(localeFile("ko"), "utf8"));
    check(file._meta?.auto_generated === true && file._meta?.chunks_total === chunks.length && file._meta?.chunks_successful === chunks.length - 1,
      `_meta ${JSON.stringify(file._meta)}`);
    check(file.app && Object.values(file.app).every((v) => typeof v !== "string" || v.startsWith("Korean:")), `app ${JSON.stringify(file.app)}`);
    const row = await status("ko");
    check(row.downloaded === true && row.incomplete === false && row.missing_keys.length === 0 && row.meta?.auto_generated === true,
      `status ${JSON.stringify({ ...row, missing_keys: row.missing_keys.length })}`);
    await openLanguages();
    await until(async () => await line("ko").locator(".badge-ai").count() === 1, () => "ko is not marked as an AI translation");
    check(await line("ko").locator(".badge-warn").count() === 0, "ko shows missing texts");
    check(await line("ko").locator("[data-action=select]").count() === 1, "ko cannot be chosen");
    await browser.shot("03-generated");
  });

  await step("a provider that fails leaves no file and gives the completion gate's text", async () => {
    provider.mode = "fail";
    const error = await p.invoke("translate_i18n_chunked", { langCode: "tr", langName: "Turkish" }).then(
      (r) => `no error: ${JSON.stringify(r).slice(0, 200)}`, (e) => e.message);
    check(error === "translate_i18n_chunked: Traducción fallida: solo 0.0% completado (mínimo requerido: 95%)", error);
    check(!existsSync(localeFile("tr")), "tr.json was written");
    provider.mode = "translate";
  });

  await step("a code that names no language file is refused before any request", async () => {
    const asked = provider.requests;
    const error = await p.invoke("translate_i18n_chunked", { langCode: "../x", langName: "X" }).then(() => "no error", (e) => e.message);
    check(error !== "no error" && provider.requests === asked, `${error}; ${provider.requests - asked} requests`);
  });

  await step("every command the page called exists and the page logged no errors", () => browser.checkErrors());
} finally {
  await browser?.close();
  await p.stop();
  openai.server.close();
  if (counts.failed) console.log(`--- program output (last 60 lines) ---\n${p.tail()}`);
}
console.log(`program language e2e: ${counts.passed} passed, ${counts.failed} failed`);
process.exit(counts.failed ? 1 : 0);
