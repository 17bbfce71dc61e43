import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
// @ts-expect-error plain JavaScript module shared with the generator script
import { buildLocaleFile, keyPaths, PREGENERATED } from "../scripts/locale-file.mjs";

const web = join(__dirname, "..");
const table = (code: string) => JSON.parse(readFileSync(join(web, "src/locales", `${code}.json`), "utf8"));
const paths = (v: unknown): Set<string> => keyPaths(v);
const en = table("en");
const enPaths = paths(en);
const PARTIAL_SECTIONS = ["app", "nav", "dashboard", "rules", "cluster", "settings", "assistant", "wizard", "common", "errors"];
const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
const leaf = (t: any, p: string) => p.split(".").reduce((o, k) => o?.[k], t);

describe("text tables", () => {
  it("Spanish holds exactly the English keys", () => {
    expect([...paths(table("es"))].sort()).toEqual([...enPaths].sort());
  });

  it.each(PREGENERATED as string[])("%s holds only the shared sections, whole, and no key English lacks", (code) => {
    const t = table(code);
    expect(Object.keys(t).sort()).toEqual([...PARTIAL_SECTIONS].sort());
    const own = paths(t);
    for (const p of own) expect(enPaths.has(p), `${code}: ${p}`).toBe(true);
    for (const p of enPaths) if (PARTIAL_SECTIONS.includes(p.split(".")[0])) expect(own.has(p), `${code} lacks ${p}`).toBe(true);
  });

  it.each(["es", ...(PREGENERATED as string[])])("%s keeps the English placeholders", (code) => {
    const t = table(code);
    for (const p of paths(t)) expect(placeholders(leaf(t, p)), `${code}: ${p}`).toEqual(placeholders(leaf(en, p)));
  });

  it("has an English text for every key the source names", () => {
    const files: string[] = [];
    (function walk(d: string) {
      for (const n of readdirSync(d)) {
        const p = join(d, n);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(n)) files.push(p);
      }
    })(join(web, "src"));
    const used = new Set<string>();
    const sections = Object.keys(en).join("|");
    const literal = new RegExp(`["'\`]((?:${sections})\\.[a-z_]+(?:\\.[a-z_]+)*)["'\`]`, "g");
    for (const f of files) for (const m of readFileSync(f, "utf8").matchAll(literal)) used.add(m[1]);
    expect(used.size).toBeGreaterThan(100);
    for (const k of used) expect(enPaths.has(k), k).toBe(true);
  });

  it("has the keys that views build from value lists", () => {
    const built = [
      ...["dashboard", "rules", "cluster", "inbox", "ai", "settings"].map((v) => `nav.${v}`),
      ...["offline", "paused", "syncing", "waiting", "failed", "all_synced", "nothing_to_sync"].map((s) => `dashboard.${s}`),
      ...["welcome", "rclone", "link", "cloud", "folder", "done"].map((s) => `wizard.step_${s}`),
      ...["sync", "copy", "move", "bisync"].map((s) => `rules.strategy_${s}`),
      ...["keep_local", "keep_newest", "keep_both", "ask_user"].map((s) => `rules.conflict_${s}`),
      ...["provider", "access_key_id", "secret_access_key", "endpoint", "host", "user", "pass", "port"].map((f) => `cluster.field_${f}`),
      ...["status", "pause", "resume", "force", "space", "help"].map((c) => `inbox.cmd_${c}`),
      ...["local", "google", "openai", "deepseek"].map((p) => `settings.ai_provider_${p}`),
      ...["min_viable", "recommended", "high_end"].map((d) => `settings.ai_model_${d}`),
      ...["auto", "cpu", "gpu"].map((d) => `settings.ai_device_${d}`),
      ...["find_file", "system_status", "pause_sync"].map((s) => `assistant.suggestions.${s}`),
      ...["google_account", "sync_rules", "cloud_accounts", "jbod_pools", "config_backup", "ai_assistant", "android_app", "offline", "about"]
        .flatMap((s) => [`help.${s}_short_title`, `help.${s}_title`, `help.${s}_body`]),
    ];
    for (const k of built) expect(enPaths.has(k), k).toBe(true);
  });

  // Rules are made in the rules view: the wizard's folder step names it, never the dashboard.
  it.each(["en", "es", ...(PREGENERATED as string[])])("%s: the wizard names the view where rules are made", (code) => {
    const t = table(code);
    expect(t.wizard.folder_desc).toContain(t.nav.rules);
    expect(t.wizard.folder_desc).toContain(t.rules.add_rule);
    expect(t.wizard.folder_desc.toLowerCase()).not.toContain(t.nav.dashboard.toLowerCase());
  });

  it("quotes the English fallbacks the interface names", () => {
    expect(en.common.just_now).toBe("Just now");
    expect(en.rules.jbod_hint).toBe("Files will be distributed across accounts in the pool based on available space.");
    expect(en.cluster.duplicates_removed).toBe("duplicate(s) removed.");
    expect(en.cluster.no_duplicates).toBe("No duplicates found.");
    expect(en.common.removed).toBe("removed.");
    expect(en.common.success_connected).toBe("connected successfully!");
    const es = table("es");
    expect(es.settings.language_not_available).toBe("Idioma no disponible");
    expect(es.settings.language_reset).toBe("Restablecer idioma");
  });
});

describe("pre-generated locale files", () => {
  it.each(PREGENERATED as string[])("resources/i18n/%s.json is the generator's output for the current table", (code) => {
    const file = readFileSync(join(web, "..", "resources", "i18n", `${code}.json`), "utf8");
    expect(file, "run `npm run locales`").toBe(buildLocaleFile(table(code), en));
  });

  it("writes the file form: sorted keys, two-space indent, _meta with the eight fields", () => {
    const text: string = buildLocaleFile({ b: { y: "1", x: "" }, a: "2" }, { a: "A", b: { x: "X", y: "Y" } });
    expect(text).toBe([
      "{",
      '  "_meta": {',
      '    "auto_generated": false,',
      '    "chunks_successful": 0,',
      '    "chunks_total": 0,',
      '    "completion_rate": 0.6666666865348816,',
      '    "generated_at": "2026-01-01T00:00:00+00:00",',
      '    "key_count": 2,',
      '    "model_used": "none",',
      '    "source_language": "en"',
      "  },",
      '  "a": "2",',
      '  "b": {',
      '    "x": "",',
      '    "y": "1"',
      "  }",
      "}",
    ].join("\n"));
  });

  it("writes a whole rate with a fraction part", () => {
    expect(buildLocaleFile({ a: "x" }, { a: "A" })).toContain('"completion_rate": 1.0,');
  });
});
