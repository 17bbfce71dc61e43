import { useT } from "../i18n/useT";
import { Modal, Spinner } from "./ui";

export function UpdatePopup(props: { version: string; installing: boolean; onLater: () => void; onInstall: () => void }) {
  const t = useT();
  return (
    <Modal title={t("updates.popup_title")}>
      <p>{t("updates.popup_message", { version: props.version })}</p>
      <div class="modal-actions">
        <button class="btn" disabled={props.installing} onClick={props.onLater}>{t("updates.later")}</button>
        <button class="btn btn-primary" disabled={props.installing} onClick={props.onInstall}>
          {props.installing && <Spinner small />} {t("updates.install_now")}
        </button>
      </div>
    </Modal>
  );
}
