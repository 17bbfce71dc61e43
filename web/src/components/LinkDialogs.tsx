// The relink prompt shown at start and the "linked on another device" dialog.
import { useState } from "preact/hooks";
import { useT } from "../i18n/useT";
import type { SessionConflict } from "../lib/errors";
import { Modal, Spinner } from "./ui";

export function RelinkDialog(props: { onCancel: () => void; onRelink: () => Promise<void> }) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  return (
    <Modal title={t("quilm.startup_reauth_title")}>
      <p>{t("quilm.startup_reauth_message")}</p>
      <div class="modal-actions">
        <button class="btn" disabled={busy} onClick={props.onCancel}>{t("common.cancel")}</button>
        <button
          class="btn btn-primary"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try { await props.onRelink(); } finally { setBusy(false); }
          }}
        >
          {busy && <Spinner small />} {t("quilm.relink")}
        </button>
      </div>
    </Modal>
  );
}

export function SessionConflictDialog(props: {
  conflict: SessionConflict;
  lastSeen: string;
  forceKey: string;
  onCancel: () => void;
  onForce: () => Promise<void>;
}) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const c = props.conflict;
  return (
    <Modal title={t("quilm.session_conflict.title")}>
      <p>{t("quilm.session_conflict.message", { email: c.email, device: c.device })}</p>
      {props.lastSeen && <p class="muted">{t("quilm.session_conflict.last_seen", { date: props.lastSeen })}</p>}
      <div class="modal-actions">
        <button class="btn" disabled={busy} onClick={props.onCancel}>{t("common.cancel")}</button>
        <button
          class="btn btn-danger"
          disabled={busy}
          onClick={async () => {
            setBusy(true);
            try { await props.onForce(); } finally { setBusy(false); }
          }}
        >
          {busy && <Spinner small />} {t(props.forceKey)}
        </button>
      </div>
    </Modal>
  );
}
