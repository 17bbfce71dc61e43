// Decisions of the AI settings view: providers and their default models, the engine state
// line, the catalog buttons and the number fields.
import type { Client } from "./client";
import { formatCatalogSize } from "./formats";
import { outOfRange, type NumberRange, type RangeProblem } from "./numbers";
import type { AIConfig, AIProviderName, AIStatus, CatalogEntry, EngineStateValue, ModelOption } from "./types";

export const AI_POLL_MS = 3000;
export const AI_MESSAGE_MS = 4000;

export const AI_PROVIDERS: AIProviderName[] = ["local", "google", "openai", "deepseek"];
export const LOCAL_DEFAULT_MODEL = "Qwen3-4B-Q4_K_M";
export const DEFAULT_MODELS: Record<AIProviderName, string> = {
  local: LOCAL_DEFAULT_MODEL,
  google: "models/gemma-4-26b-a4b-it",
  openai: "gpt-4o-mini",
  deepseek: "deepseek-chat",
};

export const DEVICES = ["auto", "cpu", "gpu"] as const;
export const CONTEXT_SIZES = [2048, 4096, 8192] as const;
/** 0 in the configuration means the engine's own default context, which is the largest choice. */
export const CONTEXT_DEFAULT = 8192;

/** The core writes the provider as its name; the single-key object form is read as well. */
export function providerName(p: unknown): AIProviderName {
  let name: unknown = p;
  if (p !== null && typeof p === "object" && !Array.isArray(p)) name = Object.keys(p)[0];
  return AI_PROVIDERS.includes(name as AIProviderName) ? (name as AIProviderName) : "local";
}

export function isCloud(p: AIProviderName): boolean {
  return p !== "local";
}

export function providerLabelKey(p: AIProviderName): string {
  return `settings.ai_provider_${p}`;
}

/** The copy of the configuration that the view edits; only Save stores it. */
export function workingCopy(status: AIStatus): AIConfig {
  return { ...status.config, provider: providerName(status.config.provider) };
}

/** The model a provider switch lands on. */
export function defaultModel(provider: AIProviderName, current: string, catalog: CatalogEntry[]): string {
  if (provider === "local") return catalog.some((m) => m.id === current) ? current : LOCAL_DEFAULT_MODEL;
  return DEFAULT_MODELS[provider];
}

/** After a model list arrives: an empty list means the default, a list without the model its first entry. */
export function correctModel(provider: AIProviderName, current: string, list: ModelOption[]): string {
  if (list.length === 0) return DEFAULT_MODELS[provider];
  return list.some((m) => m.id === current) ? current : list[0].id;
}

export type SwitchOutcome = { kind: "none" } | { kind: "notice" } | { kind: "switched"; config: AIConfig };

/** Choosing a provider: a cloud one needs the privacy notice accepted once. */
export function switchProvider(work: AIConfig, target: AIProviderName, catalog: CatalogEntry[]): SwitchOutcome {
  if (target === work.provider) return { kind: "none" };
  if (isCloud(target) && !work.cloud_privacy_acknowledged) return { kind: "notice" };
  return { kind: "switched", config: { ...work, provider: target, model_id: defaultModel(target, work.model_id, catalog) } };
}

export function acceptPrivacyNotice(work: AIConfig, target: AIProviderName, catalog: CatalogEntry[]): AIConfig {
  return { ...work, cloud_privacy_acknowledged: true, provider: target, model_id: defaultModel(target, work.model_id, catalog) };
}

/** A status's key flag counts only for the provider that the core has configured. */
export function keyFromStatus(work: AIConfig | null, status: AIStatus, current: boolean): boolean {
  if (!work || !isCloud(work.provider)) return true;
  return providerName(status.config.provider) === work.provider ? !!status.provider_has_api_key : current;
}

export interface ProviderModels {
  hasKey: boolean;
  models: ModelOption[];
  model: string;
  /** the text of a failed model listing; the key status itself was read */
  error?: string;
}

/** Key status, then (with a key) the provider's model list and the model corrected to it. */
export async function loadProviderModels(
  c: Pick<Client, "getAiProviderApiKeyStatus" | "listAiProviderModels">,
  provider: AIProviderName,
  model: string,
): Promise<ProviderModels> {
  if (!isCloud(provider)) return { hasKey: true, models: [], model };
  const status = await c.getAiProviderApiKeyStatus(provider);
  if (!status?.has_api_key) return { hasKey: false, models: [], model };
  return listModels(c, provider, model);
}

export async function listModels(
  c: Pick<Client, "listAiProviderModels">, provider: AIProviderName, model: string,
): Promise<ProviderModels> {
  try {
    const list = await c.listAiProviderModels(provider);
    const models = Array.isArray(list) ? list : [];
    return { hasKey: true, models, model: correctModel(provider, model, models) };
  } catch (e) {
    return { hasKey: true, models: [], model, error: String(e) };
  }
}

export interface EngineState {
  state: string;
  progress?: number;
  message?: string;
}

export function engineState(v: EngineStateValue | undefined | null): EngineState {
  if (typeof v === "string") return { state: v };
  if (!v || typeof v !== "object") return { state: "" };
  const data = v.data as { progress?: unknown } | string | undefined;
  if (v.state === "Downloading") {
    const p = Number(typeof data === "object" && data ? data.progress : 0);
    return { state: v.state, progress: Number.isFinite(p) ? p : 0 };
  }
  if (v.state === "Error") return { state: v.state, message: typeof data === "string" ? data : data == null ? "" : JSON.stringify(data) };
  return { state: String(v.state ?? "") };
}

export type StateText = { key: string; params?: Record<string, string> } | { raw: string };

const LOCAL_STATES: Record<string, string> = {
  NotInstalled: "settings.ai_not_installed",
  Ready: "settings.ai_ready",
  Loading: "settings.ai_loading",
  Active: "settings.ai_active",
  Unloading: "settings.ai_unloading",
};

/** The state line of the status card. */
export function stateText(provider: AIProviderName, hasKey: boolean, engine: EngineState): StateText {
  if (isCloud(provider)) return { key: hasKey ? "settings.ai_cloud_ready" : "settings.ai_cloud_api_key_missing" };
  if (engine.state === "Downloading") return { key: "settings.ai_downloading", params: { progress: (engine.progress ?? 0).toFixed(0) } };
  if (engine.state === "Error") return { key: "settings.ai_error", params: { message: engine.message ?? "" } };
  const key = LOCAL_STATES[engine.state];
  return key ? { key } : { raw: engine.state };
}

/** Local models by their catalog name, cloud models by their list label; else the id itself. */
export function modelLabel(provider: AIProviderName, id: string, catalog: CatalogEntry[], models: ModelOption[]): string {
  if (provider === "local") return catalog.find((m) => m.id === id)?.display_name || id;
  return models.find((m) => m.id === id)?.label || id;
}

export function catalogSize(m: CatalogEntry): string {
  return m.installed ? formatCatalogSize(m.size_on_disk) : "~" + formatCatalogSize(m.size_approx);
}

export function contextThousands(m: CatalogEntry): number {
  return Math.round((m.context_window || 0) / 1024);
}

export interface CatalogLine {
  badge: "active" | "installed" | null;
  download: boolean;
  select: boolean;
  remove: boolean;
}

export function catalogLine(m: CatalogEntry, workingModel: string, downloading: boolean): CatalogLine {
  const working = m.id === workingModel;
  return {
    badge: m.installed ? (working ? "active" : "installed") : null,
    download: !m.installed && !downloading,
    select: m.installed && !working,
    remove: m.installed && !working,
  };
}

/** After a download the new model becomes the working one unless an installed catalog model already is. */
export function modelAfterDownload(working: string, downloaded: string, catalog: CatalogEntry[]): string {
  return catalog.some((m) => m.id === working && m.installed) ? working : downloaded;
}

export function modelAfterDelete(working: string, deleted: string): string {
  return working === deleted ? LOCAL_DEFAULT_MODEL : working;
}

/** A number field whose 0 means "automatic": empty, so that its placeholder says so. */
export function automaticField(value: number): string {
  return value === 0 ? "" : String(value);
}

/** A whole number typed into a field, or the fallback when it holds none: an automatic field's 0. */
export function intField(text: string, fallback: number): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? fallback : n;
}

/** The numbers of the view that have a range of their own (an empty field has none it takes). */
export const AI_RANGES = {
  idle_timeout_secs: { min: 60, max: 3600, labelKey: "settings.ai_idle_timeout" },
} as const satisfies Record<string, NumberRange>;
export type RangedAiField = keyof typeof AI_RANGES;

/**
 * The working copy's numbers out of their range. The idle time-out is the local model's: a cloud
 * provider's view does not show it, so there only an emptied field is refused (a stored value
 * goes back as it was).
 */
export function aiRangeProblems(w: AIConfig): RangeProblem<RangedAiField>[] {
  if (isCloud(w.provider) && !Number.isNaN(w.idle_timeout_secs)) return [];
  return outOfRange(w, AI_RANGES);
}
