// AI provider, local model catalog, engine settings, cloud keys and the file index. The view
// edits a working copy of the configuration; only Save stores it.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { rangeLines } from "../components/ranges";
import { Bar, Flash, Modal, Spinner, Switch, useFlash } from "../components/ui";
import { useT } from "../i18n/useT";
import {
  acceptPrivacyNotice, AI_MESSAGE_MS, AI_POLL_MS, AI_PROVIDERS, aiRangeProblems, catalogLine, catalogSize, CONTEXT_DEFAULT, CONTEXT_SIZES,
  automaticField, contextThousands, DEVICES, engineState, intField, isCloud, keyFromStatus, listModels, loadProviderModels,
  modelAfterDelete, modelAfterDownload, modelLabel, providerLabelKey, stateText, switchProvider, workingCopy,
  type ProviderModels,
} from "../lib/ai";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import { aiErrorKey, downloadErrorText, downloadWasCancelled, type TextKey } from "../lib/errors";
import { numberField, numberShown } from "../lib/numbers";
import { localTime } from "../lib/settings";
import type { AIConfig, AIProviderName, AIStatus, CatalogEntry, ModelOption } from "../lib/types";

const inputValue = (e: Event) => (e.currentTarget as HTMLInputElement).value;

export function AiSettingsView() {
  const t = useT();
  const [status, setStatus] = useState<AIStatus | null>(null);
  const statusRef = useRef<AIStatus | null>(null);
  const [work, setWork] = useState<AIConfig | null>(null);
  const workRef = useRef<AIConfig | null>(null);
  const [hasKey, setHasKey] = useState(true);
  const [models, setModels] = useState<ModelOption[]>([]);
  const [modelsLoading, setModelsLoading] = useState(false);
  const [apiKey, setApiKey] = useState("");
  const [notice, setNotice] = useState<AIProviderName | null>(null);
  const [disableWrites, setDisableWrites] = useState(false);
  const [askDelete, setAskDelete] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [starting, setStarting] = useState<string | null>(null);
  // Why the last download failed, kept on its model's line until another download starts.
  const [downloadFailure, setDownloadFailure] = useState<{ id: string; why: TextKey } | null>(null);
  const [message, flash] = useFlash();
  const alive = useRef(true);
  const providerRun = useRef(0);

  const ok = (key: string, params?: Record<string, unknown>) => flash("✓ " + t(key, params), AI_MESSAGE_MS);
  const fail = (e: unknown) => flash("✗ " + t(aiErrorKey(errorText(e))), AI_MESSAGE_MS);

  const edit = (change: (w: AIConfig) => AIConfig) => {
    if (!workRef.current) return;
    workRef.current = change(workRef.current);
    setWork(workRef.current);
  };

  const takeModels = (run: number, provider: AIProviderName, r: ProviderModels) => {
    if (!alive.current || run !== providerRun.current) return;
    setHasKey(r.hasKey);
    setModels(r.models);
    edit((w) => (w.provider === provider ? { ...w, model_id: r.model } : w));
    if (r.error) fail(r.error);
  };

  /** A cloud provider's key and model list, read whenever it becomes the working provider. */
  const providerChanged = async (provider: AIProviderName, model: string) => {
    const run = ++providerRun.current;
    setModels([]);
    if (!isCloud(provider)) {
      setHasKey(true);
      setModelsLoading(false);
      return;
    }
    setModelsLoading(true);
    try {
      takeModels(run, provider, await loadProviderModels(client, provider, model));
    } catch (e) {
      if (run === providerRun.current) {
        setHasKey(false);
        fail(e);
      }
    } finally {
      if (run === providerRun.current) setModelsLoading(false);
    }
  };

  const reloadModels = async () => {
    const w = workRef.current;
    if (!w || !isCloud(w.provider)) return;
    const run = ++providerRun.current;
    setModelsLoading(true);
    takeModels(run, w.provider, await listModels(client, w.provider, w.model_id));
    if (run === providerRun.current) setModelsLoading(false);
  };

  const refresh = async () => {
    try {
      const s = await client.getAiStatus();
      if (!alive.current) return;
      statusRef.current = s;
      setStatus(s);
      if (!workRef.current) {
        workRef.current = workingCopy(s);
        setWork(workRef.current);
        setHasKey(keyFromStatus(workRef.current, s, true));
        void providerChanged(workRef.current.provider, workRef.current.model_id);
      } else {
        setHasKey((k) => keyFromStatus(workRef.current, s, k));
      }
    } catch (e) {
      if (alive.current) fail(e);
    }
  };

  useEffect(() => {
    alive.current = true;
    void refresh();
    const id = setInterval(() => void refresh(), AI_POLL_MS);
    return () => {
      alive.current = false;
      clearInterval(id);
    };
  }, []);

  /** Runs one action of the view; its failure shows in the message line. */
  const act = async (name: string, run: () => Promise<void>) => {
    setBusy(name);
    try {
      await run();
    } catch (e) {
      if (alive.current) fail(e);
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  if (!status || !work) {
    return (
      <div class="view">
        <header class="view-head"><h1>{t("nav.ai")}</h1></header>
        <Flash text={message} />
        <div class="card empty-state"><Spinner /> <p class="muted">{t("common.loading")}</p></div>
      </div>
    );
  }

  const catalog: CatalogEntry[] = Array.isArray(status.catalog) ? status.catalog : [];
  const engine = engineState(status.engine_state);
  const downloading = engine.state === "Downloading";
  const cloud = isCloud(work.provider);
  const providerLabel = t(providerLabelKey(work.provider));
  const st = stateText(work.provider, hasKey, engine);

  const chooseProvider = (p: AIProviderName) => {
    const out = switchProvider(work, p, catalog);
    if (out.kind === "notice") setNotice(p);
    if (out.kind !== "switched") return;
    edit(() => out.config);
    void providerChanged(p, out.config.model_id);
  };

  const acceptNotice = () => {
    if (!notice) return;
    const next = acceptPrivacyNotice(work, notice, catalog);
    setNotice(null);
    edit(() => next);
    void providerChanged(next.provider, next.model_id);
  };

  // The call answers only when the download has ended; the polled status shows its progress.
  const download = async (id: string) => {
    setStarting(id);
    setDownloadFailure(null);
    const running = client.downloadAiModel(id);
    void refresh().finally(() => { if (alive.current) setStarting(null); });
    try {
      await running;
      edit((w) => ({ ...w, model_id: modelAfterDownload(w.model_id, id, statusRef.current?.catalog ?? catalog) }));
    } catch (e) {
      const text = errorText(e);
      if (alive.current && !downloadWasCancelled(text)) {
        const why = downloadErrorText(text);
        setDownloadFailure({ id, why });
        flash("✗ " + t(why.key, why.params), AI_MESSAGE_MS);
      }
    }
    await refresh();
  };

  const cancelDownload = () => act("cancel", async () => {
    try {
      await client.cancelAiDownload();
    } finally {
      await refresh();
    }
  });

  const removeModel = (id: string) => act(`delete:${id}`, async () => {
    setAskDelete(null);
    await client.deleteAiModel(id);
    await refresh();
    edit((w) => ({ ...w, model_id: modelAfterDelete(w.model_id, id) }));
  });

  const saveKey = () => act("save-key", async () => {
    await client.saveAiProviderApiKey(work.provider, apiKey.trim());
    setApiKey("");
    setHasKey(true);
    ok("settings.ai_cloud_api_key_saved");
    await reloadModels();
    await refresh();
  });

  const clearKey = () => act("clear-key", async () => {
    await client.clearAiProviderApiKey(work.provider);
    ++providerRun.current;
    setHasKey(false);
    setModels([]);
    setApiKey("");
    ok("settings.ai_cloud_api_key_cleared");
    await refresh();
  });

  const rebuild = () => act("rebuild", async () => {
    const r = await client.rebuildFileIndex();
    ok("settings.ai_index_rebuild_success", { count: r?.files_indexed ?? 0 });
    await refresh();
  });

  const save = () => act("save", async () => {
    // A number out of its range, or left empty, is named in the page's words; nothing is sent.
    const wrong = aiRangeProblems(work);
    if (wrong.length > 0) return flash("✗ " + rangeLines(t, wrong).all(), AI_MESSAGE_MS);
    await client.saveAiConfig(work);
    await refresh();
    ok("settings.saved");
  });

  const setWrites = (on: boolean) => {
    if (on) edit((w) => ({ ...w, require_confirmation: true }));
    else setDisableWrites(true);
  };

  const modelChoiceDisabled = !hasKey || modelsLoading || models.length === 0;
  const ctxShown = CONTEXT_SIZES.includes(work.n_ctx as 2048) ? work.n_ctx : work.n_ctx === 0 ? CONTEXT_DEFAULT : work.n_ctx;
  const stats = status.index_stats ?? null;
  const ranges = rangeLines(t, aiRangeProblems(work));

  return (
    <div class="view ai-view">
      <header class="view-head">
        <h1>{t("nav.ai")}</h1>
        <button class="btn btn-primary" data-action="save-ai" disabled={busy === "save"} onClick={() => void save()}>
          {busy === "save" ? <Spinner small /> : <Icon name="check" />} {t("settings.ai_save_config")}
        </button>
      </header>
      <Flash text={message} />

      <section class="card ai-status" data-engine={engine.state}>
        <div class="ai-status-main">
          <Icon name="ai" size={28} />
          <div>
            <div class="ai-status-title">{providerLabel} · <span data-current-model>{modelLabel(work.provider, work.model_id, catalog, models)}</span></div>
            <div class="muted" data-state-text>{"raw" in st ? st.raw : t(st.key, st.params)}</div>
          </div>
        </div>
        {cloud && <p class="warn-line">{t("settings.ai_cloud_warning_active")}</p>}
        {downloading && (
          <div class="download">
            <Bar ratio={(engine.progress ?? 0) / 100} />
            <span class="download-pct">{(engine.progress ?? 0).toFixed(1)}%</span>
            <button class="btn btn-small" data-action="cancel-download" disabled={busy === "cancel"} onClick={() => void cancelDownload()}>
              {t("settings.ai_cancel_download")}
            </button>
          </div>
        )}
      </section>

      <section class="card">
        <h2>{t("settings.ai_provider")}</h2>
        <div class="segmented">
          {AI_PROVIDERS.map((p) => (
            <button key={p} class={p === work.provider ? "seg active" : "seg"} data-provider={p} onClick={() => chooseProvider(p)}>
              {t(providerLabelKey(p))}
            </button>
          ))}
        </div>
      </section>

      {!cloud ? (
        <>
          <section class="card">
            <h2>{t("settings.ai_catalog")}</h2>
            <ul class="catalog">
              {catalog.map((m) => {
                const line = catalogLine(m, work.model_id, downloading);
                return (
                  <li key={m.id} class="catalog-item" data-model={m.id}>
                    <div class="catalog-main">
                      <div class="row">
                        <strong>{m.display_name}</strong>
                        {line.badge && (
                          <span class={line.badge === "active" ? "badge badge-on" : "badge"}>
                            {t(line.badge === "active" ? "settings.ai_model_active" : "settings.ai_model_installed")}
                          </span>
                        )}
                      </div>
                      <span class="muted">{t(`settings.ai_model_${m.description}`)}</span>
                      <span class="muted small">{catalogSize(m)} · {t("settings.ai_model_ctx", { ctx: contextThousands(m) })}</span>
                      {downloadFailure?.id === m.id && (
                        <span class="error-line" data-download-failed>{t(downloadFailure.why.key, downloadFailure.why.params)}</span>
                      )}
                    </div>
                    <div class="row">
                      {askDelete === m.id ? (
                        <>
                          <span class="error-line">{t("settings.ai_confirm_delete")}</span>
                          <button class="btn btn-small" onClick={() => setAskDelete(null)}>{t("common.cancel")}</button>
                          <button class="btn btn-small btn-danger" data-action="confirm-delete" onClick={() => void removeModel(m.id)}>
                            {t("common.delete")}
                          </button>
                        </>
                      ) : (
                        <>
                          {line.download && (
                            <button class="btn btn-small btn-primary" data-action="download" disabled={starting !== null}
                              onClick={() => void download(m.id)}>
                              {t("settings.ai_download")}
                            </button>
                          )}
                          {line.select && (
                            <button class="btn btn-small" data-action="select" onClick={() => edit((w) => ({ ...w, model_id: m.id }))}>
                              {t("common.select")}
                            </button>
                          )}
                          {line.remove && (
                            <button class="icon-btn danger" data-action="delete" title={t("common.delete")} onClick={() => setAskDelete(m.id)}>
                              <Icon name="trash" />
                            </button>
                          )}
                        </>
                      )}
                    </div>
                  </li>
                );
              })}
            </ul>
          </section>

          <section class="card form">
            <h2>{t("settings.ai_engine")}</h2>
            <div class="form-grid">
              <label class="field">
                <span>{t("settings.ai_device")}</span>
                <select name="device" value={work.device} onChange={(e) => edit((w) => ({ ...w, device: inputValue(e) }))}>
                  {DEVICES.map((d) => <option key={d} value={d}>{t(`settings.ai_device_${d}`)}</option>)}
                </select>
              </label>
              <label class="field">
                <span>{t("settings.ai_threads")}</span>
                {/* 0 is automatic (every core): shown as such, and an empty field is 0. */}
                <input type="number" name="n_threads" min={1} max={32} value={automaticField(work.n_threads)}
                  placeholder={t("settings.ai_automatic_threads")}
                  onInput={(e) => edit((w) => ({ ...w, n_threads: intField(inputValue(e), 0) }))} />
              </label>
              <label class="field">
                <span>{t("settings.ai_context_size")}</span>
                <select name="n_ctx" value={String(ctxShown)} onChange={(e) => edit((w) => ({ ...w, n_ctx: Number(inputValue(e)) }))}>
                  {!CONTEXT_SIZES.includes(ctxShown as 2048) && <option value={String(ctxShown)}>{ctxShown}</option>}
                  {CONTEXT_SIZES.map((n) => <option key={n} value={String(n)}>{n}</option>)}
                </select>
              </label>
              <label class="field">
                <span>{t("settings.ai_idle_timeout")}</span>
                <input type="number" name="idle_timeout_secs" min={60} max={3600} step={60} value={numberShown(work.idle_timeout_secs)}
                  aria-invalid={ranges.invalid("idle_timeout_secs")}
                  onInput={(e) => edit((w) => ({ ...w, idle_timeout_secs: numberField(inputValue(e)) }))} />
                {ranges.line("idle_timeout_secs")}
              </label>
            </div>
          </section>
        </>
      ) : (
        <section class="card form">
          <h2>{t("settings.ai_api_key")}</h2>
          <p class="muted" data-key-state={hasKey ? "stored" : "missing"}>
            {t(hasKey ? "settings.ai_cloud_api_key_stored" : "settings.ai_cloud_api_key_not_stored")}
          </p>
          <div class="row">
            <input class="grow" type="password" name="api_key" autocomplete="off" value={apiKey}
              placeholder={t("settings.ai_cloud_api_key_placeholder", { provider: providerLabel })}
              onInput={(e) => setApiKey(inputValue(e))} />
            <button class="btn btn-primary" data-action="save-key" disabled={apiKey.trim() === "" || busy === "save-key"} onClick={() => void saveKey()}>
              {t("settings.ai_cloud_api_key_save")}
            </button>
            <button class="btn" data-action="clear-key" disabled={!hasKey || busy === "clear-key"} onClick={() => void clearKey()}>
              {t("settings.ai_cloud_api_key_clear")}
            </button>
          </div>
          <label class="field">
            <span>{t("settings.ai_cloud_model")}</span>
            <div class="row">
              <select class="grow" name="cloud_model" disabled={modelChoiceDisabled} value={work.model_id}
                onChange={(e) => edit((w) => ({ ...w, model_id: inputValue(e) }))}>
                {modelChoiceDisabled ? (
                  <option value={work.model_id}>{t(modelsLoading ? "settings.ai_cloud_models_loading" : "settings.ai_cloud_models_empty")}</option>
                ) : (
                  models.map((m) => <option key={m.id} value={m.id}>{m.label || m.id}</option>)
                )}
              </select>
              <button class="icon-btn" data-action="refresh-models" title={t("settings.ai_cloud_models_refresh")}
                disabled={!hasKey || modelsLoading} onClick={() => void reloadModels()}>
                {modelsLoading ? <Spinner small /> : <Icon name="refresh" />}
              </button>
            </div>
          </label>
        </section>
      )}

      <section class="card form">
        <h2>{t("settings.ai_answers")}</h2>
        <label class="field">
          <span>{t("settings.ai_max_tokens")}</span>
          {/* 0 is automatic (512 tokens): shown as such, and an empty field is 0. */}
          <input type="number" name="max_tokens" min={64} max={4096} step={64} value={automaticField(work.max_tokens)}
            placeholder={t("settings.ai_automatic_tokens")}
            onInput={(e) => edit((w) => ({ ...w, max_tokens: intField(inputValue(e), 0) }))} />
        </label>
        <div class="field field-inline">
          <span>{t("settings.ai_confirm_writes")}</span>
          <Switch checked={work.require_confirmation} label={t("settings.ai_confirm_writes")} onChange={setWrites} />
        </div>
        {!work.require_confirmation && <p class="warn-line" data-writes-warning>{t("settings.ai_confirm_writes_warning")}</p>}
      </section>

      <section class="card">
        <h2>{t("settings.ai_index_title")}</h2>
        <p>{t("settings.ai_index_files", { count: stats?.total_files ?? 0 })}</p>
        {stats?.last_update && <p class="muted">{t("settings.ai_index_last_update", { date: localTime(stats.last_update) })}</p>}
        <button class="btn" data-action="rebuild-index" disabled={busy === "rebuild"} onClick={() => void rebuild()}>
          {busy === "rebuild" ? <Spinner small /> : <Icon name="refresh" />} {t("settings.ai_index_rebuild")}
        </button>
      </section>

      {notice && (
        <Modal title={t("settings.ai_cloud_notice_title", { provider: t(providerLabelKey(notice)) })}>
          <p>{t("settings.ai_cloud_notice_body")}</p>
          <p class="muted">{t("settings.ai_cloud_notice_persist")}</p>
          <div class="modal-actions">
            <button class="btn" onClick={() => setNotice(null)}>{t("common.cancel")}</button>
            <button class="btn btn-primary" data-action="accept-notice" onClick={acceptNotice}>{t("settings.ai_cloud_notice_accept")}</button>
          </div>
        </Modal>
      )}
      {disableWrites && (
        <Modal title={t("settings.ai_confirm_writes_disable_title")}>
          <p>{t(cloud ? "settings.ai_cloud_notice_body" : "settings.ai_access_warning_privacy")}</p>
          <p class="error-line">{t("settings.ai_confirm_writes_disable_caution")}</p>
          <div class="modal-actions">
            <button class="btn" onClick={() => setDisableWrites(false)}>{t("common.cancel")}</button>
            <button class="btn btn-danger" data-action="accept-disable-writes"
              onClick={() => { setDisableWrites(false); edit((w) => ({ ...w, require_confirmation: false })); }}>
              {t("settings.ai_confirm_writes_disable_accept")}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
