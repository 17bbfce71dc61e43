import { describe, expect, it } from "vitest";
import {
  acceptPrivacyNotice, aiRangeProblems, catalogLine, catalogSize, contextThousands, correctModel, defaultModel, engineState, intField,
  keyFromStatus, loadProviderModels, modelAfterDelete, modelAfterDownload, modelLabel, providerName, stateText,
  switchProvider,
} from "../src/lib/ai";
import type { AIConfig, AIProviderName, AIStatus, CatalogEntry, ModelOption } from "../src/lib/types";

const entry = (id: string, installed: boolean, o: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id, display_name: id.replace(/-/g, " "), description: "recommended", installed, size_on_disk: installed ? 2 * 1024 ** 3 : 0,
  size_approx: 2800000000, context_window: 131072, ...o,
});
const CATALOG = [entry("Qwen3-1.7B-Q4_K_M", true), entry("Qwen3-4B-Q4_K_M", false), entry("Qwen3-8B-Q4_K_M", false)];
const config = (o: Partial<AIConfig> = {}): AIConfig => ({
  provider: "local", model_id: "Qwen3-4B-Q4_K_M", device: "auto", n_threads: 0, n_ctx: 0, max_tokens: 0,
  idle_timeout_secs: 300, require_confirmation: true, cloud_privacy_acknowledged: false, ...o,
});
const opts = (...ids: string[]): ModelOption[] => ids.map((id) => ({ id, label: id.toUpperCase() }));

describe("default model of a provider", () => {
  it.each<[AIProviderName, string, string]>([
    ["google", "Qwen3-4B-Q4_K_M", "models/gemma-4-26b-a4b-it"],
    ["openai", "Qwen3-4B-Q4_K_M", "gpt-4o-mini"],
    ["deepseek", "gpt-4o-mini", "deepseek-chat"],
    ["local", "Qwen3-1.7B-Q4_K_M", "Qwen3-1.7B-Q4_K_M"], // a catalog model is kept
    ["local", "Qwen3-8B-Q4_K_M", "Qwen3-8B-Q4_K_M"], // also when it is not installed
    ["local", "gpt-4o-mini", "Qwen3-4B-Q4_K_M"],
    ["local", "qwen3-1.7b-q4_k_m", "Qwen3-4B-Q4_K_M"], // ids compare exactly
  ])("%s from %s → %s", (p, current, model) => expect(defaultModel(p, current, CATALOG)).toBe(model));
});

describe("model list replacing the working model", () => {
  it.each<[string, AIProviderName, string, ModelOption[], string]>([
    ["an empty list gives the default", "openai", "gpt-4.1", [], "gpt-4o-mini"],
    ["a list holding the model keeps it", "openai", "gpt-4.1", opts("gpt-4o", "gpt-4.1"), "gpt-4.1"],
    ["a list without it gives its first entry", "openai", "gpt-4o-mini", opts("o3", "gpt-4o"), "o3"],
    ["deepseek with an empty list", "deepseek", "x", [], "deepseek-chat"],
  ])("%s", (_, p, current, list, model) => expect(correctModel(p, current, list)).toBe(model));
});

describe("switching the provider", () => {
  it("asks for the privacy notice first and leaves the configuration alone until it is accepted", () => {
    const work = config();
    expect(switchProvider(work, "openai", CATALOG)).toEqual({ kind: "notice" });
    expect(work).toEqual(config());
    const next = acceptPrivacyNotice(work, "openai", CATALOG);
    expect(next).toEqual(config({ provider: "openai", model_id: "gpt-4o-mini", cloud_privacy_acknowledged: true }));
    // the model list that follows corrects the model only when it lacks gpt-4o-mini
    expect(correctModel("openai", next.model_id, opts("gpt-4o", "gpt-4o-mini"))).toBe("gpt-4o-mini");
    expect(correctModel("openai", next.model_id, opts("gpt-4o", "o3"))).toBe("gpt-4o");
  });

  it("switches at once once the notice was accepted, and back to local without one", () => {
    const acked = config({ cloud_privacy_acknowledged: true });
    expect(switchProvider(acked, "google", CATALOG)).toEqual({
      kind: "switched", config: { ...acked, provider: "google", model_id: "models/gemma-4-26b-a4b-it" },
    });
    const cloud = config({ provider: "deepseek", model_id: "deepseek-chat" });
    expect(switchProvider(cloud, "local", CATALOG)).toEqual({
      kind: "switched", config: { ...cloud, provider: "local", model_id: "Qwen3-4B-Q4_K_M" },
    });
    expect(switchProvider(cloud, "deepseek", CATALOG)).toEqual({ kind: "none" });
  });

  it("reads the provider in both of its written forms", () => {
    expect(providerName("openai")).toBe("openai");
    expect(providerName({ google: null })).toBe("google");
    expect(providerName("OpenAI")).toBe("local");
  });
});

describe("key status", () => {
  const status = (provider: AIProviderName, has: boolean) => ({ config: config({ provider }), provider_has_api_key: has }) as AIStatus;

  it("takes a status's key flag only for the provider the core has configured", () => {
    const work = config({ provider: "openai" });
    expect(keyFromStatus(work, status("openai", true), false)).toBe(true);
    expect(keyFromStatus(work, status("google", true), false)).toBe(false);
    expect(keyFromStatus(work, status("google", false), true)).toBe(true);
    expect(keyFromStatus(config(), status("openai", false), false)).toBe(true);
  });

  type Call = [string, unknown];
  const fakeClient = (has: boolean, list: ModelOption[] | string) => {
    const calls: Call[] = [];
    return {
      calls,
      c: {
        getAiProviderApiKeyStatus: async (p: unknown) => { calls.push(["key", p]); return { has_api_key: has }; },
        listAiProviderModels: async (p: unknown) => {
          calls.push(["list", p]);
          if (typeof list === "string") throw list;
          return list;
        },
      },
    };
  };

  it("lists no models for a provider without a key", async () => {
    const f = fakeClient(false, opts("a"));
    expect(await loadProviderModels(f.c, "google", "m")).toEqual({ hasKey: false, models: [], model: "m" });
    expect(f.calls).toEqual([["key", "google"]]);
  });

  it("lists the models with a key and corrects the model to the list", async () => {
    const f = fakeClient(true, opts("o3", "gpt-4o"));
    expect(await loadProviderModels(f.c, "openai", "gpt-4o-mini")).toEqual({ hasKey: true, models: opts("o3", "gpt-4o"), model: "o3" });
    expect(f.calls).toEqual([["key", "openai"], ["list", "openai"]]);
  });

  it("keeps the key when only the listing fails, and reports its text", async () => {
    const f = fakeClient(true, "AI_PROVIDER_MODELS_FETCH_FAILED: 502");
    expect(await loadProviderModels(f.c, "openai", "gpt-4o-mini")).toEqual({
      hasKey: true, models: [], model: "gpt-4o-mini", error: "AI_PROVIDER_MODELS_FETCH_FAILED: 502",
    });
  });

  it("asks nothing for the local provider", async () => {
    const f = fakeClient(false, []);
    expect(await loadProviderModels(f.c, "local", "Qwen3-4B-Q4_K_M")).toEqual({ hasKey: true, models: [], model: "Qwen3-4B-Q4_K_M" });
    expect(f.calls).toEqual([]);
  });
});

describe("status card", () => {
  it.each([
    ["NotInstalled", { state: "NotInstalled" }],
    ["Downloading", { state: "Downloading", progress: 12.300000190734863 }],
    ["Error", { state: "Error", message: "AI_PROVIDER_API_KEY_MISSING" }],
    ["Ready", { state: "Ready" }],
  ])("reads the %s state in its object form", (state, expected) => {
    const data = state === "Downloading" ? { bytes_downloaded: 5, progress: 12.300000190734863, total_bytes: 40 }
      : state === "Error" ? "AI_PROVIDER_API_KEY_MISSING" : undefined;
    expect(engineState({ state, data })).toEqual(expected);
  });

  it("reads a bare state name", () => expect(engineState("Active")).toEqual({ state: "Active" }));

  it.each<[string, AIProviderName, boolean, ReturnType<typeof engineState>, unknown]>([
    ["cloud with a key", "google", true, { state: "Error", message: "x" }, { key: "settings.ai_cloud_ready" }],
    ["cloud without a key", "openai", false, { state: "Ready" }, { key: "settings.ai_cloud_api_key_missing" }],
    ["a download in whole percent", "local", true, { state: "Downloading", progress: 41.6 }, { key: "settings.ai_downloading", params: { progress: "42" } }],
    ["an error with its message", "local", true, { state: "Error", message: "disk full" }, { key: "settings.ai_error", params: { message: "disk full" } }],
    ["not installed", "local", true, { state: "NotInstalled" }, { key: "settings.ai_not_installed" }],
    ["unloading", "local", true, { state: "Unloading" }, { key: "settings.ai_unloading" }],
    ["an unknown state raw", "local", true, { state: "Warming" }, { raw: "Warming" }],
  ])("%s", (_, p, key, engine, text) => expect(stateText(p, key, engine)).toEqual(text));

  it("names the current model by catalog name or list label, else by id", () => {
    expect(modelLabel("local", "Qwen3-4B-Q4_K_M", CATALOG, [])).toBe("Qwen3 4B Q4_K_M");
    expect(modelLabel("local", "mine", CATALOG, [])).toBe("mine");
    expect(modelLabel("openai", "o3", CATALOG, opts("o3"))).toBe("O3");
    expect(modelLabel("openai", "gpt-x", CATALOG, opts("o3"))).toBe("gpt-x");
  });
});

describe("catalog", () => {
  it.each<[string, CatalogEntry, string, boolean, unknown]>([
    ["the installed working model", entry("a", true), "a", false, { badge: "active", download: false, select: false, remove: false }],
    ["another installed model", entry("a", true), "b", false, { badge: "installed", download: false, select: true, remove: true }],
    ["a model to download", entry("a", false), "b", false, { badge: null, download: true, select: false, remove: false }],
    ["no second download while one runs", entry("a", false), "b", true, { badge: null, download: false, select: false, remove: false }],
    ["the working model not yet installed", entry("a", false), "a", false, { badge: null, download: true, select: false, remove: false }],
  ])("%s", (_, m, working, downloading, line) => expect(catalogLine(m, working, downloading)).toEqual(line));

  it("shows the size on disk when installed, else the approximate size", () => {
    expect(catalogSize(entry("a", true, { size_on_disk: 1288490189 }))).toBe("1.2 GB");
    expect(catalogSize(entry("a", false, { size_approx: 1200000000 }))).toBe("~1.1 GB");
    expect(catalogSize(entry("a", true, { size_on_disk: 0 }))).toBe("0 B");
  });

  it("rounds the context to thousands of 1024", () => {
    expect(contextThousands(entry("a", false, { context_window: 32768 }))).toBe(32);
    expect(contextThousands(entry("a", false, { context_window: 1536 }))).toBe(2);
  });

  it("makes a downloaded model the working one unless an installed catalog model already is", () => {
    expect(modelAfterDownload("Qwen3-4B-Q4_K_M", "Qwen3-8B-Q4_K_M", CATALOG)).toBe("Qwen3-8B-Q4_K_M");
    expect(modelAfterDownload("Qwen3-1.7B-Q4_K_M", "Qwen3-8B-Q4_K_M", CATALOG)).toBe("Qwen3-1.7B-Q4_K_M");
    expect(modelAfterDownload("gpt-4o-mini", "Qwen3-8B-Q4_K_M", CATALOG)).toBe("Qwen3-8B-Q4_K_M");
  });

  it("falls back to the recommended model when the working one is deleted", () => {
    expect(modelAfterDelete("Qwen3-8B-Q4_K_M", "Qwen3-8B-Q4_K_M")).toBe("Qwen3-4B-Q4_K_M");
    expect(modelAfterDelete("Qwen3-1.7B-Q4_K_M", "Qwen3-8B-Q4_K_M")).toBe("Qwen3-1.7B-Q4_K_M");
  });
});

describe("number fields", () => {
  it.each([["8", 4, 8], ["", 4, 4], ["abc", 300, 300], ["64", 512, 64], ["99", 1, 99], ["-3", 1, -3], ["2.7", 4, 2]])(
    "%j with fallback %d → %d", (text, fallback, n) => expect(intField(text, fallback)).toBe(n));

  // The idle time-out is a whole number of seconds from 60 to 3600; a cleared field is refused
  // like one out of range, never saved as 300. A cloud provider's view hides the field: there a
  // stored value goes back as it was, and only a cleared one is refused.
  it.each<[string, Partial<AIConfig>, boolean]>([
    ["the default", {}, true],
    ["the edges", { idle_timeout_secs: 60 }, true],
    ["an hour", { idle_timeout_secs: 3600 }, true],
    ["cleared", { idle_timeout_secs: Number.NaN }, false],
    ["below a minute", { idle_timeout_secs: 30 }, false],
    ["past an hour", { idle_timeout_secs: 3601 }, false],
    ["a fraction", { idle_timeout_secs: 90.5 }, false],
    ["out of range under a cloud provider, where the field is not shown", { provider: "openai", idle_timeout_secs: 30 }, true],
    ["cleared, then a cloud provider chosen", { provider: "openai", idle_timeout_secs: Number.NaN }, false],
  ])("idle time-out %s taken: %s", (_, change, taken) => {
    expect(aiRangeProblems(config(change))).toEqual(
      taken ? [] : [{ field: "idle_timeout_secs", labelKey: "settings.ai_idle_timeout", min: 60, max: 3600 }]);
  });
});
