// Asks the user to approve a Telegram account that wants to talk to the bot.
import { useEffect, useState } from "preact/hooks";
import { Modal } from "../components/ui";
import { useT } from "../i18n/useT";
import { errorText, listen } from "../lib/bridge";
import { client } from "../lib/client";
import type { TelegramAuthRequest } from "../lib/types";

export function HandshakeModal() {
  const t = useT();
  const [req, setReq] = useState<TelegramAuthRequest | null>(null);
  useEffect(() => listen("telegram_auth_request", (p: TelegramAuthRequest) => setReq(p)), []);
  if (!req) return null;

  const approve = async () => {
    const userId = req.user_id;
    setReq(null);
    try {
      await client.approveTelegramUser(userId);
    } catch (e) {
      alert("Error approving user: " + errorText(e));
    }
  };

  return (
    <Modal title={t("inbox.handshake_title")}>
      <p>
        <strong>{req.first_name}</strong>
        {req.username ? <span class="muted"> @{req.username}</span> : null}
      </p>
      <p>{t("inbox.handshake_message")}</p>
      <p class="hint">{t("inbox.handshake_security")}</p>
      <div class="modal-actions">
        <button class="btn" onClick={() => setReq(null)}>{t("inbox.reject")}</button>
        <button class="btn btn-primary" onClick={() => void approve()}>{t("inbox.approve")}</button>
      </div>
    </Modal>
  );
}
