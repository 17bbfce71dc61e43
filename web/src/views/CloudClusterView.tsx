// Cloud accounts, storage pools and adding accounts.
import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { Bar, Flash, Modal, Spinner, Switch, useFlash } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText } from "../lib/bridge";
import { client } from "../lib/client";
import { formatSpace } from "../lib/formats";
import type { CloudAccountEntry, CloudAccountInfo, JbodInfo } from "../lib/types";
import {
  askEach, formConfig, formFields, isAbandonedSignIn, listedAccounts, offeredProviders, poolMembers, PROVIDERS,
  providerInfo, spaceKnown, totalSpace, unassigned, usageRatio, type ListedAccount, type Provider,
} from "../lib/views";

function Usage({ used, total }: { used: number; total: number }) {
  return (
    <div class="usage">
      <span class="muted">{formatSpace(used)} / {formatSpace(total)}</span>
      <Bar ratio={usageRatio(used, total)} />
    </div>
  );
}

export function CloudClusterView() {
  const t = useT();
  const [entries, setEntries] = useState<CloudAccountEntry[]>([]);
  const [figures, setFigures] = useState<ReadonlyMap<string, CloudAccountInfo>>(new Map());
  const asking = useRef(new Set<string>());
  const [jbods, setJbods] = useState<JbodInfo[]>([]);
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [form, setForm] = useState<{ provider: Provider; values: Record<string, string> } | null>(null);
  const [backends, setBackends] = useState<{ names: string[] | null; error: string | null }>({ names: null, error: null });
  const [message, flash, clearFlash] = useFlash();

  /** Each account's figures, asked on its own: one that does not answer holds back only its own line. */
  const askFigures = (listed: CloudAccountEntry[]) => {
    const names = listed.map((e) => e.remote_name).filter((n) => !asking.current.has(n));
    for (const n of names) asking.current.add(n);
    void askEach(names, (n) => client.getCloudAccount(n), (n, answer) => {
      asking.current.delete(n);
      const entry = listed.find((e) => e.remote_name === n)!;
      if ("error" in answer) console.error(`Error consultando la cuenta ${n}:`, answer.error);
      const info = "value" in answer ? answer.value
        : { ...entry, used_bytes: 0, total_bytes: 0, connected: false, space_unsupported: false };
      setFigures((m) => new Map(m).set(n, info));
    });
  };

  // The accounts are listed at once from the configuration; their figures follow.
  const reload = async () => {
    setLoading(true);
    try {
      const [a, j] = await Promise.all([client.listCloudAccounts(), client.getJbods(false)]);
      setEntries(a);
      setFigures((m) => new Map([...m].filter(([n]) => a.some((e) => e.remote_name === n))));
      setJbods(j);
      askFigures(a);
    } catch (e) {
      console.error("Error cargando cuentas:", e);
    } finally {
      setLoading(false);
      setLoaded(true);
    }
  };

  useEffect(() => {
    void reload();
    client.listRcloneBackends()
      .then((names) => setBackends({ names, error: null }))
      .catch((e) => setBackends({ names: null, error: errorText(e) }));
  }, []);

  /** Runs a change; success reloads, failure shows the given text for 3 s. */
  const change = async (run: () => Promise<unknown>, okText: string | null, failText: (e: string) => string) => {
    try {
      await run();
      if (okText) flash(okText, 3000);
      await reload();
    } catch (e) {
      flash(failText(errorText(e)), 3000);
    }
  };
  const plainFail = (e: string) => "✗ " + e;
  const errorFail = (e: string) => "✗ " + t("common.error") + ": " + e;

  const cleanup = async () => {
    try {
      const n = await client.cleanupDuplicateAccounts();
      if (n > 0) {
        flash(`✓ ${n} ${t("cluster.duplicates_removed")}`, 4000);
        await reload();
      } else {
        flash("✓ " + t("cluster.no_duplicates"), 4000);
      }
    } catch (e) {
      flash(errorFail(errorText(e)), 4000);
    }
  };

  const removeAccount = (a: CloudAccountInfo) => {
    if (!confirm(t("cluster.confirm_remove", { name: a.display_name }))) return;
    void change(() => client.removeCloudAccount(a.remote_name), `✓ "${a.display_name}" ${t("common.removed")}`, errorFail);
  };

  const deletePool = (j: JbodInfo) => {
    if (!confirm(t("cluster.jbod_delete_confirm", { name: j.name }))) return;
    void change(() => client.deleteJbod(j.id), `✓ "${j.name}" deleted`, plainFail);
  };

  const connect = async (p: Provider, config?: Record<string, string>) => {
    setConnecting(p.id);
    try {
      let unanswered = null;
      if (p.how === "drive") {
        const tokens = await client.authorizeGoogleDrive();
        await client.addCloudAccount("drive", undefined, tokens);
      } else {
        unanswered = await client.addCloudAccount(p.id, config);
      }
      // Kept, but its server did not answer: never "connected".
      if (unanswered) flash("⚠ " + t("cluster.saved_not_answering", { name: p.name, advice: unanswered.advice }), 0);
      else flash(`✓ ${p.how === "drive" ? "Google Drive" : p.id} ${t("common.success_connected")}`, 5000);
      await reload();
    } catch (e) {
      const text = errorText(e);
      if (p.how === "drive" && isAbandonedSignIn(text)) clearFlash();
      else flash("✗ " + text, 5000);
    } finally {
      setConnecting(null);
    }
  };

  const setField = (name: string, v: string) =>
    setForm((cur) => cur && { ...cur, values: { ...cur.values, [name]: v } });

  const accounts = listedAccounts(entries, figures);
  const space = totalSpace(accounts);
  const stillAsking = accounts.filter((a) => a.asking).length;
  const many = jbods.length > 1;

  const accountLine = (a: ListedAccount, pool: JbodInfo | null) => {
    const p = providerInfo(a.provider);
    // A provider that cannot report its space says nothing about whether the account answers.
    const down = !a.asking && !a.connected && !a.space_unsupported;
    return (
      <li key={a.remote_name} class="account" data-remote={a.remote_name}>
        <span class="provider-icon" style={{ color: down ? "#9CA3AF" : p.color }}>
          <Icon name={down ? "offline" : "cluster"} />
        </span>
        <div class="account-main">
          <strong>{a.display_name}</strong>
          <span class="muted" style={{ color: PROVIDERS.some((x) => x.id === a.provider) ? undefined : "#6B7280" }}>{p.name}</span>
          {a.asking && <span class="muted asking-note" data-asking><Spinner small /> {t("cluster.asking")}</span>}
          {down && <span class="offline-note" data-offline>{t("cluster.not_answering")}</span>}
          {a.space_unsupported && <span class="muted space-note" data-space-unknown>{t("cluster.space_unknown")}</span>}
        </div>
        {/* Without an answer, or one without a total, its bytes are unknown, not "0 GB / 0 GB". */}
        {spaceKnown(a) ? <Usage used={a.used_bytes} total={a.total_bytes} /> : <div class="usage" />}
        <div class="account-actions">
          {pool && (
            <Switch checked={a.enabled} label={t("cluster.enabled")}
              onChange={() => void change(() => client.toggleCloudAccount(a.remote_name, !a.enabled), null, errorFail)} />
          )}
          {pool && many && (
            <select aria-label={t("cluster.jbod_move_to")} value=""
              onChange={(e) => {
                const to = (e.currentTarget as HTMLSelectElement).value;
                if (to) void change(() => client.addToJbod(to, a.remote_name), null, plainFail);
              }}>
              <option value="">{t("cluster.jbod_move_to")}</option>
              {jbods.filter((j) => j.id !== pool.id).map((j) => <option key={j.id} value={j.id}>{j.name}</option>)}
            </select>
          )}
          {pool && (
            <button class="btn btn-small" title={t("cluster.jbod_remove_member")}
              onClick={() => void change(() => client.removeFromJbod(pool.id, a.remote_name), null, plainFail)}>
              {t("cluster.jbod_remove_member")}
            </button>
          )}
          {!pool && jbods.length > 0 && (
            <select aria-label={t("cluster.jbod_select_target")} value=""
              onChange={(e) => {
                const to = (e.currentTarget as HTMLSelectElement).value;
                if (to) void change(() => client.addToJbod(to, a.remote_name), null, plainFail);
              }}>
              <option value="">{t("cluster.jbod_select_target")}</option>
              {jbods.map((j) => <option key={j.id} value={j.id}>{j.name}</option>)}
            </select>
          )}
          <button class="icon-btn danger" title={t("cluster.remove_account")} onClick={() => removeAccount(a)}>
            <Icon name="trash" />
          </button>
        </div>
      </li>
    );
  };

  const free = unassigned(accounts);

  return (
    <div class="view">
      <header class="view-head">
        <h1>{t("cluster.title")}</h1>
        <div class="row">
          {accounts.length > 1 && (
            <button class="btn" title="Remove duplicate accounts" onClick={() => void cleanup()}>Cleanup Duplicates</button>
          )}
          <button class="btn" data-action="refresh" onClick={() => void reload()}>
            <span class={loading ? "spin" : ""}><Icon name="refresh" /></span> Refresh
          </button>
        </div>
      </header>
      <Flash text={message} />

      <section class="card">
        <h2>{t("cluster.total_space")}</h2>
        {space.known || accounts.length === 0 || stillAsking > 0 ? (
          <div class="space-figures">
            <span>{t("cluster.used")}: <strong>{formatSpace(space.used)}</strong></span>
            <span>{t("cluster.free")}: <strong>{formatSpace(space.free)}</strong></span>
            <span>{t("cluster.total")}: <strong>{formatSpace(space.total)}</strong></span>
            {stillAsking > 0 && <span class="muted" data-asking-count>{t("cluster.asking_count", { count: stillAsking })}</span>}
          </div>
        ) : (
          <p class="muted" data-total-unknown>{t("cluster.space_unknown")}</p>
        )}
        {space.known && space.unknown > 0 && (
          <p class="muted" data-total-partial>{t("cluster.space_unknown_left_out", { count: space.unknown })}</p>
        )}
        <Bar ratio={space.ratio} />
      </section>

      {loaded && (
        <section class="card" data-section="pools">
          <div class="section-head">
            <h2>{t("cluster.jbod_title")}</h2>
            <button class="btn btn-small" data-action="create-jbod"
              onClick={() => void change(() => client.createJbod(), "✓ JBOD created", plainFail)}>
              <Icon name="plus" /> {t("cluster.jbod_create")}
            </button>
          </div>
          {jbods.length === 0 && <p class="muted">{t("cluster.no_pools")}</p>}
          {jbods.map((j) => {
            const members = poolMembers(accounts, j);
            // Its members' figures as they come (the pool list itself asks no member).
            const poolSpace = totalSpace(members);
            return (
              <div key={j.id} class="pool" data-jbod={j.id}>
                <div class="pool-head">
                  <strong>{j.name}</strong>
                  <span class="badge">{t("cluster.jbod_sequential_fill")}</span>
                  {/* Every member answered and none told its space: the pool's is unknown, not 0 of 0. */}
                  {members.length > 0 && !poolSpace.known && !members.some((a) => a.asking)
                    ? <span class="muted usage" data-space-unknown>{t("cluster.space_unknown")}</span>
                    : <Usage used={poolSpace.used} total={poolSpace.total} />}
                  {many && (
                    <button class="icon-btn danger" title={t("common.delete")} onClick={() => deletePool(j)}>
                      <Icon name="trash" />
                    </button>
                  )}
                </div>
                {members.length === 0 ? (
                  <p class="muted">{t("cluster.jbod_empty")}</p>
                ) : (
                  <ul class="accounts">{members.map((a) => accountLine(a, j))}</ul>
                )}
              </div>
            );
          })}
        </section>
      )}

      {free.length > 0 && (
        <section class="card">
          <h2>{t("cluster.jbod_unassigned")}</h2>
          <ul class="accounts">{free.map((a) => accountLine(a, null))}</ul>
        </section>
      )}

      {loaded && accounts.length === 0 && (
        <div class="card empty-state">
          <h2>{t("cluster.no_accounts")}</h2>
          <p class="muted">Click a provider below to start the OAuth2 authorization flow.</p>
        </div>
      )}

      <section class="card">
        <h2>{t("cluster.providers")}</h2>
        {backends.error && <p class="error-line">{t("cluster.providers_unavailable", { message: backends.error })}</p>}
        <div class="provider-grid">
          {offeredProviders(PROVIDERS, backends.names).map((p) => (
            <button key={p.id} class="btn provider-btn" disabled={connecting !== null} data-provider={p.id}
              style={{ borderColor: p.color }}
              onClick={() => {
                if (p.how === "form") setForm({ provider: p, values: {} });
                else void connect(p);
              }}>
              <span style={{ color: p.color }}>{connecting === p.id ? <Spinner small /> : <Icon name="cluster" />}</span> {p.name}
            </button>
          ))}
        </div>
      </section>

      {form && (
        <Modal title={t("cluster.configure", { provider: form.provider.name })} onClose={() => setForm(null)}>
          <p class="muted">{t("cluster.configure_desc")}</p>
          <div class="form">
            {formFields(form.provider.id).map((f) => (
              <label key={f.name} class="field">
                <span>{t(`cluster.field_${f.name}`)}</span>
                {f.secret ? (
                  <input name={f.name} type="password" value={form.values[f.name] ?? ""} autocomplete="off"
                    onInput={(e) => setField(f.name, (e.currentTarget as HTMLInputElement).value)} />
                ) : (
                  <input name={f.name} type="text" placeholder={f.placeholder} value={form.values[f.name] ?? ""}
                    autocomplete="off" onInput={(e) => setField(f.name, (e.currentTarget as HTMLInputElement).value)} />
                )}
              </label>
            ))}
          </div>
          <div class="modal-actions">
            <button class="btn" onClick={() => setForm(null)}>{t("common.cancel")}</button>
            <button class="btn btn-primary" onClick={() => {
              const { provider, values } = form;
              setForm(null);
              void connect(provider, formConfig(values));
            }}>{t("common.connect")}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}
