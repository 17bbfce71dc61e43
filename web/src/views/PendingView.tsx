import { useT } from "../i18n/useT";

/** The frame of a view whose contents come with a later version. */
export function PendingView({ titleKey }: { titleKey: string }) {
  const t = useT();
  return (
    <div class="view">
      <header class="view-head"><h1>{t(titleKey)}</h1></header>
      <div class="card empty-state"><p class="muted">{t("app.view_pending")}</p></div>
    </div>
  );
}
