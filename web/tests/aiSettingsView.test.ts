// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, mount, newCore, settle } from "./dom";

const core = vi.hoisted(() => ({ handlers: {}, calls: [] }) as import("./dom").MockCore);
vi.mock("../src/lib/bridge", async (orig) => (await import("./dom")).mockedBridge(core, await orig()));

const { i18n, setupI18n } = await import("../src/i18n");
const { AiSettingsView } = await import("../src/views/AiSettingsView");

const catalogEntry = (id: string, name: string, installed: boolean, description: string) => ({
  id, display_name: name, url: "https://models.invalid/" + id, size_approx: 2800000000, context_window: 131072,
  description, installed, size_on_disk: installed ? 1288490189 : 0,
});

let config: Record<string, unknown>;
let engine: unknown;
let keys: Record<string, boolean>;
let models: Record<string, { id: string; label: string }[]>;

const status = () => ({
  catalog: [
    catalogEntry("Qwen3-1.7B-Q4_K_M", "Qwen3 1.7B", true, "min_viable"),
    catalogEntry("Qwen3-4B-Q4_K_M", "Qwen3 4B", false, "recommended"),
    catalogEntry("Qwen3-8B-Q4_K_M", "Qwen3 8B", false, "high_end"),
  ],
  config: structuredClone(config),
  engine_state: engine,
  index_stats: { last_update: null, total_files: 17 },
  model_id: config.model_id, model_installed: false, model_size_bytes: 0,
  provider_has_api_key: config.provider === "local" || !!keys[config.provider as string],
});

beforeAll(async () => {
  localStorage.setItem("veltrimak_language", "en");
  await setupI18n(async () => null, "en-US");
  await i18n.changeLanguage("en");
});

beforeEach(() => {
  vi.useFakeTimers();
  Object.assign(core, newCore());
  config = {
    cloud_privacy_acknowledged: false, device: "auto", idle_timeout_secs: 300, max_tokens: 0, model_id: "Qwen3-1.7B-Q4_K_M",
    n_ctx: 0, n_threads: 0, provider: "local", require_confirmation: true,
  };
  engine = { state: "Ready" };
  keys = { openai: true };
  models = { openai: [{ id: "gpt-4o", label: "GPT-4o" }, { id: "o3", label: "o3" }] };
  core.handlers = {
    get_ai_status: () => status(),
    get_ai_provider_api_key_status: (a) => ({ has_api_key: !!keys[a.provider] }),
    list_ai_provider_models: (a) => models[a.provider] ?? [],
    save_ai_config: (a) => { config = a.config; },
    download_ai_model: () => new Promise(() => {}),
    rebuild_file_index: () => ({ files_indexed: 230, files_updated: 0, files_removed: 0, errors: 0, duration_ms: 40 }),
  };
});

afterEach(() => {
  document.body.innerHTML = "";
  vi.useRealTimers();
});

const view = async () => {
  const v = mount(AiSettingsView, {});
  await settle();
  return v;
};
const polls = () => callsOf(core, "get_ai_status").length;

describe("AI settings view", () => {
  it("polls the status every 3 s while open, moving a download without user action, and stops when left", async () => {
    engine = { state: "Downloading", data: { bytes_downloaded: 10, progress: 12.5, total_bytes: 80 } };
    const v = await view();
    expect(v.q("[data-state-text]").textContent).toBe("Downloading… 13%");
    expect(v.text()).toContain("12.5%");
    expect(v.has("[data-model='Qwen3-4B-Q4_K_M'] [data-action=download]")).toBe(false);
    const before = polls();
    engine = { state: "Downloading", data: { bytes_downloaded: 40, progress: 50.25, total_bytes: 80 } };
    await settle(3000);
    expect(polls()).toBe(before + 1);
    expect(v.text()).toContain("50.3%");
    v.unmount();
    await settle(9000);
    expect(polls()).toBe(before + 1);
  });

  it("keeps the provider and model when the privacy notice is cancelled", async () => {
    const v = await view();
    await v.click("[data-provider=openai]");
    expect(v.text()).toContain("Use OpenAI?");
    v.buttonByText("Cancel").click();
    await settle();
    expect(v.q("[data-provider=local]").className).toContain("active");
    expect(callsOf(core, "get_ai_provider_api_key_status")).toEqual([]);
    await v.click("[data-action=save-ai]");
    expect(callsOf(core, "save_ai_config")[0].args.config).toMatchObject({ provider: "local", model_id: "Qwen3-1.7B-Q4_K_M", cloud_privacy_acknowledged: false });
  });

  it("accepting the notice switches, lists the provider's models and takes the first when the default is missing", async () => {
    const v = await view();
    await v.click("[data-provider=openai]");
    await v.click("[data-action=accept-notice]");
    expect(callsOf(core, "get_ai_provider_api_key_status").map((c) => c.args)).toEqual([{ provider: "openai" }]);
    expect(callsOf(core, "list_ai_provider_models").map((c) => c.args)).toEqual([{ provider: "openai" }]);
    expect(v.q("[data-current-model]").textContent).toBe("GPT-4o");
    expect(v.q("[data-state-text]").textContent).toBe("Ready");
    await v.click("[data-action=save-ai]");
    expect(callsOf(core, "save_ai_config")[0].args.config).toEqual({
      ...config, provider: "openai", model_id: "gpt-4o", cloud_privacy_acknowledged: true,
    });
    expect(v.text()).toContain("✓ Settings saved");
  });

  it("empties the model list of a provider without a key and keeps its default model", async () => {
    config.cloud_privacy_acknowledged = true;
    const v = await view();
    await v.click("[data-provider=google]");
    expect(callsOf(core, "list_ai_provider_models")).toEqual([]);
    expect(v.q("[data-state-text]").textContent).toBe("No API key stored for this provider");
    expect(v.q<HTMLSelectElement>("select[name=cloud_model]").disabled).toBe(true);
    expect(v.q("[data-current-model]").textContent).toBe("models/gemma-4-26b-a4b-it");
  });

  it("a failed save keeps the working copy and shows the mapped error for 4 s", async () => {
    core.handlers.save_ai_config = () => { throw "AI_CLOUD_PRIVACY_ACK_REQUIRED"; };
    const v = await view();
    await v.type("input[name=max_tokens]", "1024");
    await v.click("[data-action=save-ai]");
    const shown = "✗ Accept the privacy notice before using a cloud provider.";
    expect(v.text()).toContain(shown);
    await settle(3900);
    expect(v.text()).toContain(shown);
    await settle(200);
    expect(v.text()).not.toContain(shown);
    expect(v.q<HTMLInputElement>("input[name=max_tokens]").value).toBe("1024");
    // later statuses never overwrite what the user typed
    await settle(3000);
    expect(v.q<HTMLInputElement>("input[name=max_tokens]").value).toBe("1024");
  });

  it("shows 0 as automatic, in the page's language, and saves an emptied field as automatic", async () => {
    let v = await view();
    const field = (name: string) => v.q<HTMLInputElement>(`input[name=${name}]`);
    expect(field("max_tokens").value).toBe("");
    expect(field("max_tokens").placeholder).toBe("Automatic (512)");
    expect(field("n_threads").value).toBe("");
    expect(field("n_threads").placeholder).toBe("Automatic (all cores)");
    await v.type("input[name=n_threads]", "6");
    await v.type("input[name=max_tokens]", "1024");
    await v.type("input[name=max_tokens]", "");
    await v.click("[data-action=save-ai]");
    expect(config).toMatchObject({ n_threads: 6, max_tokens: 0 });

    document.body.innerHTML = "";
    await i18n.changeLanguage("de");
    try {
      v = await view();
      expect(field("max_tokens").placeholder).toBe("Automatisch (512)");
      expect(field("n_threads").value).toBe("6");
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it.each([
    ["", "Unload after being idle (seconds): a whole number from 60 to 3600."],
    ["30", "Unload after being idle (seconds): a whole number from 60 to 3600."],
    ["3660", "Unload after being idle (seconds): a whole number from 60 to 3600."],
  ])("an idle time-out of %j is named with its range beside the field and nothing is sent", async (typed, said) => {
    config = { ...config, idle_timeout_secs: 900 };
    const v = await view();
    await v.type("input[name=idle_timeout_secs]", typed);
    // The field keeps what was typed: a cleared field is not filled with some number.
    expect(v.q<HTMLInputElement>("input[name=idle_timeout_secs]").value).toBe(typed);
    expect(v.q("[data-invalid=idle_timeout_secs]").textContent).toBe(said);
    expect(v.q("input[name=idle_timeout_secs]").getAttribute("aria-invalid")).toBe("true");
    await v.click("[data-action=save-ai]");
    expect(callsOf(core, "save_ai_config")).toEqual([]);
    expect(v.q(".flash").textContent).toBe("✗ " + said);
    expect(config.idle_timeout_secs).toBe(900);
    // Mended, it saves what was typed.
    await v.type("input[name=idle_timeout_secs]", "600");
    expect(v.has("[data-invalid]")).toBe(false);
    await v.click("[data-action=save-ai]");
    expect(callsOf(core, "save_ai_config").map((c) => c.args.config.idle_timeout_secs)).toEqual([600]);
  });

  it("saves a key trimmed, then lists the models", async () => {
    config = { ...config, provider: "deepseek", model_id: "deepseek-chat", cloud_privacy_acknowledged: true };
    models.deepseek = [{ id: "deepseek-chat", label: "DeepSeek Chat" }];
    core.handlers.save_ai_provider_api_key = (a) => { keys[a.provider] = a.apiKey !== ""; };
    const v = await view();
    expect(v.q("[data-key-state]").dataset.keyState).toBe("missing");
    await v.type("input[name=api_key]", "  sk-123 \n");
    await v.click("[data-action=save-key]");
    expect(callsOf(core, "save_ai_provider_api_key").map((c) => c.args)).toEqual([{ provider: "deepseek", apiKey: "sk-123" }]);
    expect(v.q<HTMLInputElement>("input[name=api_key]").value).toBe("");
    expect(v.q("[data-key-state]").dataset.keyState).toBe("stored");
    expect(v.text()).toContain("✓ API key saved");
    expect(v.q("[data-current-model]").textContent).toBe("DeepSeek Chat");
  });

  it("turning confirmations off asks first", async () => {
    const v = await view();
    await v.click(".switch input");
    expect(v.text()).toContain("Let the assistant change files without asking?");
    expect(v.has("[data-writes-warning]")).toBe(false);
    await v.click("[data-action=accept-disable-writes]");
    expect(v.has("[data-writes-warning]")).toBe(true);
    await v.click(".switch input");
    expect(v.has("[data-writes-warning]")).toBe(false);
  });

  it("shows the index and rebuilds it", async () => {
    const v = await view();
    expect(v.text()).toContain("17 files indexed");
    await v.click("[data-action=rebuild-index]");
    expect(v.text()).toContain("✓ Index rebuilt: 230 files");
  });

  it.each([
    ["Descarga cancelada", null],
    ["Error conectando para descarga: Connection refused", "The download could not reach the model's server: Connection refused"],
    ["Error HTTP al descargar modelo: 404 Not Found", "The model's server refused the download: 404 Not Found"],
    ["Error escribiendo modelo: No space left on device", "The model could not be written to this computer: No space left on device"],
  ])("a download ending with %j says why in the message and on the model's line", async (text, line) => {
    let end: (e: string) => void = () => {};
    core.handlers.download_ai_model = () => new Promise((_, reject) => { end = reject; });
    const v = await view();
    await v.click("[data-model='Qwen3-8B-Q4_K_M'] [data-action=download]");
    end(text);
    await settle();
    if (line === null) {
      expect(v.text()).not.toContain("✗");
      expect(v.has("[data-download-failed]")).toBe(false);
      return;
    }
    expect(v.text()).toContain("✗ " + line);
    expect(v.q("[data-model='Qwen3-8B-Q4_K_M'] [data-download-failed]").textContent).toBe(line);
    // Another attempt clears the old reason.
    core.handlers.download_ai_model = () => new Promise(() => {});
    await v.click("[data-model='Qwen3-8B-Q4_K_M'] [data-action=download]");
    expect(v.has("[data-download-failed]")).toBe(false);
  });

  it("shows the catalog with sizes, badges and the download button", async () => {
    const v = await view();
    const small = v.q("[data-model='Qwen3-1.7B-Q4_K_M']").textContent!;
    expect(small).toContain("In use");
    expect(small).toContain("1.2 GB · 128K context");
    expect(v.q("[data-model='Qwen3-8B-Q4_K_M']").textContent).toContain("~2.6 GB");
    await v.click("[data-model='Qwen3-8B-Q4_K_M'] [data-action=download]");
    expect(callsOf(core, "download_ai_model").map((c) => c.args)).toEqual([{ modelId: "Qwen3-8B-Q4_K_M" }]);
  });
});
