// Machine-readable failure codes are recognised by containment, first match wins.

export interface TextKey {
  key: string;
  params?: Record<string, string>;
}

type CodeRow = [codes: string[], key: string];

function firstMatch(rows: CodeRow[], text: string): string | null {
  for (const [codes, key] of rows) if (codes.some((c) => text.includes(c))) return key;
  return null;
}

const UPDATE_ERRORS: CodeRow[] = [
  [["UPDATE_MANIFEST_UNREACHABLE"], "updates.errors.unreachable"],
  [["UPDATE_MANIFEST_INVALID"], "updates.errors.invalid_manifest"],
  [["UPDATE_MANIFEST_INCOMPLETE"], "updates.errors.incomplete_manifest"],
  [["UPDATE_DOWNLOAD_FAILED", "UPDATE_DOWNLOAD_HTTP_"], "updates.errors.download_failed"],
  [["UPDATE_INSTALL_LAUNCH"], "updates.errors.launch_failed"],
  [["UPDATE_NOT_AVAILABLE"], "updates.errors.not_available"],
];

/** A failed check of the manifest and a failed installation each say what failed. */
export function updateErrorText(text: string, during: "check" | "install" = "install"): TextKey {
  const key = firstMatch(UPDATE_ERRORS, text);
  if (key) return { key };
  return { key: during === "check" ? "updates.errors.check_failed" : "updates.errors.generic", params: { message: text } };
}

/** A rule refused for its folder (not there, or not a folder), in the page's words; null for any other failure. */
export function ruleFolderError(text: string): TextKey | null {
  const missing = /carpeta no encontrada: '(.*)'$/s.exec(text);
  if (missing) return { key: "rules.error_folder_missing", params: { path: missing[1] } };
  const notFolder = /no es una carpeta: '(.*)'$/s.exec(text);
  if (notFolder) return { key: "rules.error_not_a_folder", params: { path: notFolder[1] } };
  return null;
}

const LINK_ERRORS: CodeRow[] = [
  [["QUILM_RELINK_REQUIRED"], "quilm.reauth_required_message"],
  [["QUILM_NOT_LINKED"], "quilm.not_linked_message"],
];

export function linkErrorKey(text: string): string {
  return firstMatch(LINK_ERRORS, text) ?? "quilm.generic_error";
}

export interface SessionConflict {
  email: string;
  device: string;
  last_seen: string;
}

/** The account link reports "linked on another device" as a JSON object in its failure text. */
export function parseSessionConflict(text: string): SessionConflict | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (v === null || typeof v !== "object" || (v as { error?: unknown }).error !== "SESSION_EXISTS") return null;
  const o = v as Record<string, unknown>;
  const str = (x: unknown) => (x === null || x === undefined ? "" : String(x));
  return { email: str(o.email), device: str(o.device), last_seen: str(o.last_seen) };
}

const AI_SETTINGS_ERRORS: CodeRow[] = [
  [["AI_PROVIDER_API_KEY_MISSING"], "settings.ai_cloud_api_key_missing"],
  [["AI_PROVIDER_AUTH_INVALID"], "settings.ai_cloud_auth_invalid"],
  [["AI_PROVIDER_FORBIDDEN"], "settings.ai_cloud_forbidden"],
  [["AI_PROVIDER_QUOTA_EXHAUSTED"], "settings.ai_cloud_quota_exhausted"],
  [["AI_PROVIDER_RATE_LIMITED"], "settings.ai_cloud_rate_limited"],
  [["AI_PROVIDER_MODELS_FETCH_FAILED"], "settings.ai_cloud_models_fetch_error"],
  [["AI_PROVIDER_REQUEST_FAILED"], "settings.ai_cloud_request_error"],
  [["AI_PROVIDER_RESPONSE_INVALID"], "settings.ai_cloud_response_error"],
  [["AI_CLOUD_PRIVACY_ACK_REQUIRED"], "settings.ai_cloud_privacy_required"],
];

/** Every failure of the AI settings view shows one of these texts. */
export function aiErrorKey(text: string): string {
  return firstMatch(AI_SETTINGS_ERRORS, text) ?? "settings.ai_generic_error";
}

/** How the engine ends a download the user cancelled: no failure, the status card shows the state it left. */
export function downloadWasCancelled(text: string): boolean {
  return text === "Descarga cancelada";
}

// The engine's download failures, each with the detail it carries (the HTTP client's or the
// system's own words, or the status).
const DOWNLOAD_ERRORS: [prefix: string, key: string][] = [
  ["Error conectando para descarga: ", "settings.ai_download_unreachable"],
  ["Error HTTP al descargar modelo: ", "settings.ai_download_http"],
  ["Error durante descarga: ", "settings.ai_download_interrupted"],
  ["Error creando archivo temporal: ", "settings.ai_download_disk"],
  ["Error escribiendo modelo: ", "settings.ai_download_disk"],
  ["Error flush: ", "settings.ai_download_disk"],
  ["Error moviendo modelo a destino final: ", "settings.ai_download_disk"],
  ["No se pudo crear directorio de modelos: ", "settings.ai_download_disk"],
];

/** Why a model download failed, in the page's words with the core's detail as {{reason}}. */
export function downloadErrorText(text: string): TextKey {
  for (const [prefix, key] of DOWNLOAD_ERRORS) {
    const at = text.indexOf(prefix);
    if (at >= 0) return { key, params: { reason: text.slice(at + prefix.length) } };
  }
  return { key: "settings.ai_download_failed", params: { reason: text } };
}

const CHAT_ERRORS: CodeRow[] = [
  [["AI_PROVIDER_API_KEY_MISSING"], "assistant.provider_api_key_missing"],
  [["AI_PROVIDER_AUTH_INVALID"], "assistant.provider_auth_invalid"],
  [["AI_PROVIDER_FORBIDDEN"], "assistant.provider_forbidden"],
  [["AI_PROVIDER_QUOTA_EXHAUSTED"], "assistant.provider_quota_exhausted"],
  [["AI_PROVIDER_RATE_LIMITED"], "assistant.provider_rate_limited"],
  [["AI_PROVIDER_REQUEST_FAILED"], "assistant.provider_request_failed"],
  [["AI_PROVIDER_RESPONSE_INVALID"], "assistant.provider_response_invalid"],
  [["Modelo IA no instalado"], "assistant.model_not_ready"],
  [["AI_CLOUD_PRIVACY_ACK_REQUIRED"], "settings.ai_cloud_privacy_required"],
];

/** The chat shows a known failure by its text and any other failure as the core wrote it. */
export function chatErrorText(text: string, t: (key: string) => string): string {
  const key = firstMatch(CHAT_ERRORS, text);
  return key ? t(key) : text;
}
