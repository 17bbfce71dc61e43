// Offers a configuration backup found in the linked account; restoring reloads the page.
import { useState } from "preact/hooks";
import { useT } from "../i18n/useT";
import { client } from "../lib/client";
import { backupSummary, localTime } from "../lib/settings";
import type { ConfigBackup } from "../lib/types";
import { Modal, Spinner } from "./ui";

/** The texts of a restore's `errors`; anything else there is no text to show. */
function restoreErrors(result: unknown): string[] {
  const errors = (result as { errors?: unknown } | null)?.errors;
  return Array.isArray(errors) ? errors.filter((e): e is string => typeof e === "string") : [];
}

export function BackupRestoreDialog(props: { backup: ConfigBackup; onClose: () => void; reload?: () => void }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const s = backupSummary(props.backup);

  const restore = async () => {
    setBusy(true);
    let passedOver: string[] = [];
    try {
      // The backup goes back exactly as it was read: the core checks all of its fields.
      const result = await client.restoreConfigBackup(props.backup);
      passedOver = restoreErrors(result);
    } catch {
      setBusy(false);
      alert(t("backup.restore_error"));
      return;
    }
    props.onClose();
    // What the core left out (a rule's folder, a cloud provider this device never accepted) is said as it wrote it.
    alert([t("backup.restore_success"), ...passedOver].join("\n\n"));
    (props.reload ?? (() => location.reload()))();
  };

  return (
    <Modal title={t("backup.restore_title")}>
      <div class="backup-dialog" data-dialog="restore">
        <p class="warn-line">{t("backup.restore_warning")}</p>
        <dl class="facts">
          <dt>{t("backup.account")}</dt><dd data-backup-email>{s.email}</dd>
          <dt>{t("backup.created_at")}</dt><dd>{localTime(s.createdAt)}</dd>
        </dl>
        <ul class="backup-counts">
          <li>{t("backup.rules_count", { count: s.rules })}</li>
          <li>{t("backup.jbods_count", { count: s.jbods })}</li>
          <li>{t("backup.accounts_count", { count: s.accounts })}</li>
        </ul>
        <p class="muted">{t("backup.reauth_notice")}</p>
      </div>
      <div class="modal-actions">
        <button class="btn" disabled={busy} onClick={props.onClose}>{t("common.cancel")}</button>
        <button class="btn btn-primary" data-action="restore-confirm" disabled={busy} onClick={() => void restore()}>
          {busy && <Spinner small />} {t("backup.restore_confirm")}
        </button>
      </div>
    </Modal>
  );
}
