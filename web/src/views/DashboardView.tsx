// Engine state and recent transfers, refreshed every 3 s while the view is open.
import { useEffect, useState } from "preact/hooks";
import { Icon } from "../components/icons";
import { Modal, Spinner, useTimers } from "../components/ui";
import { useT } from "../i18n/useT";
import { client } from "../lib/client";
import { formatKb, transferAge } from "../lib/formats";
import type { AppStatus, SyncFailure, TransferEntry } from "../lib/types";
import { failureTarget, recentActivity, statusSummary, transferMark, type SyncSetup } from "../lib/views";

export const DASHBOARD_POLL_MS = 3000;

export function DashboardView() {
  const t = useT();
  const later = useTimers();
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [history, setHistory] = useState<TransferEntry[]>([]);
  // What the error count counts, asked for while it counts something.
  const [failures, setFailures] = useState<SyncFailure[]>([]);
  const [showFailures, setShowFailures] = useState(false);
  const [forcing, setForcing] = useState(false);
  const [setup, setSetup] = useState<SyncSetup>({ accounts: null, rules: null });

  const refresh = () => {
    client.getAppStatus()
      .then((s) => {
        setStatus(s);
        if (s.recent_errors > 0) return client.getSyncFailures().then((f) => setFailures(Array.isArray(f) ? f : []));
        setFailures([]);
      })
      .catch((e) => console.error("Error leyendo el estado:", e));
    // Nothing is synchronised without a rule switched on and an account.
    client.getSyncRules()
      .then((rules) => setSetup((s) => ({ ...s, rules: Array.isArray(rules) ? rules : "unknown" })))
      .catch(() => setSetup((s) => ({ ...s, rules: "unknown" })));
    client.getTransferHistory()
      .then((h) => setHistory(Array.isArray(h) ? h : []))
      .catch((e) => console.error("Error leyendo el historial:", e));
  };

  useEffect(() => {
    client.listCloudAccounts()
      .then((a) => setSetup((s) => ({ ...s, accounts: Array.isArray(a) ? a.length : "unknown" })))
      .catch(() => setSetup((s) => ({ ...s, accounts: "unknown" })));
    refresh();
    const id = setInterval(refresh, DASHBOARD_POLL_MS);
    return () => clearInterval(id);
  }, []);

  const { line, counts: busy, waitsFor } = statusSummary(status, setup);
  const togglePause = () => {
    const call = status?.paused ? client.resumeSync() : client.pauseSync();
    call.catch((e) => console.error("Error cambiando la pausa:", e));
    refresh();
  };
  const force = async () => {
    setForcing(true);
    later(() => setForcing(false), 1500);
    try {
      await client.forceSyncNow();
    } catch (e) {
      console.error("Error forzando la sincronización:", e);
    }
    refresh();
  };

  const now = Date.now();
  const ageText = (timestamp: string) => {
    const age = transferAge(timestamp, now);
    return age.justNow ? t("common.just_now") : age.text;
  };
  const activity = recentActivity(history, failures);
  const counters: [string, number, boolean][] = [
    ["dashboard.active_tasks", status?.active_tasks ?? 0, false],
    ["dashboard.queued_tasks", status?.queued_tasks ?? 0, false],
    ["dashboard.recent_errors", status?.recent_errors ?? 0, (status?.recent_errors ?? 0) > 0],
  ];

  return (
    <div class="view">
      <header class="view-head">
        <h1>{t("dashboard.title")}</h1>
        <div class="row">
          <button class="btn" data-action="pause" onClick={togglePause}>
            <Icon name={status?.paused ? "play" : "pause"} /> {t(status?.paused ? "dashboard.resume" : "dashboard.pause")}
          </button>
          <button class="btn btn-primary" disabled={forcing} data-action="force" onClick={() => void force()}>
            {forcing ? <Spinner small /> : <Icon name="sync" />} {t("dashboard.force_sync")}
          </button>
        </div>
      </header>

      <div class={`card status-line status-${line}`} data-status={line}>
        {(line === "loading" || line === "syncing") && <Spinner small />}
        <span>{t(line === "loading" ? "common.loading" : `dashboard.${line}`)}</span>
        {busy.length > 0 && (
          <span class="status-counts" data-status-counts>
            {busy.map((c) => t(c.key, { count: c.count })).join(" · ")}
          </span>
        )}
        {waitsFor.length > 0 && (
          <span class="status-counts" data-status-waits>{waitsFor.map((k) => t(k)).join(" · ")}</span>
        )}
      </div>

      <div class="counters">
        {counters.map(([key, n, alarm]) => alarm ? (
          // The failures it counts are one click away.
          <button key={key} type="button" class="card counter alarm" data-action="show-failures"
            title={t("dashboard.show_failures")} onClick={() => setShowFailures(true)}>
            <span class="counter-value">{n}</span>
            <span class="counter-label">{t(key)}</span>
          </button>
        ) : (
          <div key={key} class="card counter">
            <span class="counter-value">{n}</span>
            <span class="counter-label">{t(key)}</span>
          </div>
        ))}
      </div>

      <section class="card">
        <h2>{t("dashboard.recent_activity")}</h2>
        {history.length === 0 && failures.length === 0 ? (
          <p class="muted">{t("dashboard.no_activity")}</p>
        ) : (
          <ul class="activity">
            {/* Still failed, however many runs came since: first, with why. */}
            {activity.failures.map((f, i) => (
              <li key={`f${i}`} class="activity-item mark-failed" data-failure title={f.reason || undefined}>
                <span class="mark">✗</span>
                <span class="filename" title={f.local_path}>{f.filename}</span>
                <Icon name="arrow" size={14} />
                <span class="target">{failureTarget(f)}</span>
                <span class="size" title={f.failures > 1 ? t("dashboard.failure_times", { count: f.failures }) : undefined}>
                  {f.failures > 1 ? `×${f.failures}` : ""}
                </span>
                <span class="age">{ageText(f.failed_at)}</span>
                {f.reason && <span class="reason" data-reason>{f.reason}</span>}
              </li>
            ))}
            {activity.history.map((h, i) => {
              const mark = transferMark(h.status);
              // Why it failed (the core's advice) is told on the row itself.
              const reason = (mark === "failed" || mark === "retrying") && h.error_message ? h.error_message : null;
              return (
                <li key={i} class={`activity-item mark-${mark}`} title={reason ?? undefined}>
                  <span class="mark">{mark === "completed" ? "✓" : mark === "failed" ? "✗" : mark === "retrying" ? "↻" : <Spinner small />}</span>
                  <span class="filename" title={h.local_path}>{h.filename}</span>
                  <Icon name="arrow" size={14} />
                  <span class="target">{h.target_name}</span>
                  <span class="size">{formatKb(h.size_bytes)}</span>
                  <span class="age">{ageText(h.timestamp)}</span>
                  {reason && <span class="reason" data-reason>{reason}</span>}
                </li>
              );
            })}
          </ul>
        )}
      </section>

      {showFailures && (
        <Modal title={t("dashboard.failures_title")} wide closeOnBackdrop onClose={() => setShowFailures(false)}>
          <p class="muted">{t("dashboard.failures_desc")}</p>
          {failures.length === 0 ? (
            <p class="muted" data-failures-none>{t("dashboard.failures_none")}</p>
          ) : (
            <table class="failures" data-failures>
              <thead>
                <tr>
                  <th>{t("dashboard.failure_file")}</th>
                  <th>{t("dashboard.failure_rule")}</th>
                  <th>{t("dashboard.failure_account")}</th>
                  <th>{t("dashboard.failure_reason")}</th>
                  <th>{t("dashboard.failure_when")}</th>
                </tr>
              </thead>
              <tbody>
                {failures.map((f, i) => (
                  <tr key={i} data-failure-path={f.local_path}>
                    <td class="failure-file" title={f.local_path}>
                      <strong>{f.filename}</strong>
                      <span class="muted small">{f.local_path}</span>
                    </td>
                    <td>{f.rule_name}</td>
                    <td>{failureTarget(f)}</td>
                    <td class="failure-reason">
                      {f.reason}
                      {f.failures > 1 && <span class="muted small"> · {t("dashboard.failure_times", { count: f.failures })}</span>}
                    </td>
                    <td class="failure-when" title={`${f.failed_at} UTC`}>{ageText(f.failed_at)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <div class="modal-actions">
            <button class="btn" data-action="close-failures" onClick={() => setShowFailures(false)}>{t("common.close")}</button>
          </div>
        </Modal>
      )}
    </div>
  );
}
