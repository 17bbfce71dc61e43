import { describe, expect, it } from "vitest";
import {
  aiErrorKey, chatErrorText, downloadErrorText, linkErrorKey, parseSessionConflict, ruleFolderError, updateErrorText,
} from "../src/lib/errors";

describe("update error texts", () => {
  it.each([
    ["UPDATE_MANIFEST_UNREACHABLE: connection refused", "updates.errors.unreachable"],
    ["UPDATE_MANIFEST_INVALID: bad json", "updates.errors.invalid_manifest"],
    ["UPDATE_MANIFEST_INCOMPLETE", "updates.errors.incomplete_manifest"],
    ["UPDATE_DOWNLOAD_FAILED: reset", "updates.errors.download_failed"],
    ["UPDATE_DOWNLOAD_HTTP_404", "updates.errors.download_failed"],
    ["x UPDATE_INSTALL_LAUNCH y", "updates.errors.launch_failed"],
    ["UPDATE_NOT_AVAILABLE", "updates.errors.not_available"],
    // the first row of the table wins when a text carries two codes
    ["UPDATE_NOT_AVAILABLE after UPDATE_MANIFEST_INVALID", "updates.errors.invalid_manifest"],
  ])("%s → %s", (text, key) => {
    expect(updateErrorText(text)).toEqual({ key });
  });

  it("carries an unknown text whole into the generic message", () => {
    expect(updateErrorText("UPDATE_MANIFEST_HTTP_500")).toEqual({
      key: "updates.errors.generic", params: { message: "UPDATE_MANIFEST_HTTP_500" },
    });
  });

  it("matches by containment and case-sensitively", () => {
    expect(updateErrorText("update_not_available").key).toBe("updates.errors.generic");
  });
});

describe("account link errors", () => {
  it.each([
    ["QUILM_RELINK_REQUIRED: token revoked", "quilm.reauth_required_message"],
    ["Error: QUILM_NOT_LINKED", "quilm.not_linked_message"],
    ["QUILM_RELINK_REQUIRED and QUILM_NOT_LINKED", "quilm.reauth_required_message"],
    ["timeout", "quilm.generic_error"],
  ])("%s → %s", (text, key) => expect(linkErrorKey(text)).toBe(key));

  it("reads a session conflict from its JSON text", () => {
    const text = JSON.stringify({ error: "SESSION_EXISTS", email: "a@b.c", device: "laptop", last_seen: "2026-05-01T10:00:00Z" });
    expect(parseSessionConflict(text)).toEqual({ email: "a@b.c", device: "laptop", last_seen: "2026-05-01T10:00:00Z" });
  });

  it.each([
    ["not json", "SESSION_EXISTS"],
    ["another error object", JSON.stringify({ error: "OTHER", email: "a" })],
    ["a JSON string", JSON.stringify("SESSION_EXISTS")],
    ["null", "null"],
  ])("is no conflict for %s", (_, text) => expect(parseSessionConflict(text)).toBeNull());
});

describe("AI settings errors", () => {
  it.each([
    ["AI_PROVIDER_API_KEY_MISSING", "settings.ai_cloud_api_key_missing"],
    ["HTTP 401 AI_PROVIDER_AUTH_INVALID: bad key", "settings.ai_cloud_auth_invalid"],
    ["AI_PROVIDER_FORBIDDEN", "settings.ai_cloud_forbidden"],
    ["AI_PROVIDER_QUOTA_EXHAUSTED", "settings.ai_cloud_quota_exhausted"],
    ["AI_PROVIDER_RATE_LIMITED: 429", "settings.ai_cloud_rate_limited"],
    ["AI_PROVIDER_MODELS_FETCH_FAILED: 502", "settings.ai_cloud_models_fetch_error"],
    ["AI_PROVIDER_REQUEST_FAILED: connect", "settings.ai_cloud_request_error"],
    ["AI_PROVIDER_RESPONSE_INVALID", "settings.ai_cloud_response_error"],
    ["AI_CLOUD_PRIVACY_ACK_REQUIRED", "settings.ai_cloud_privacy_required"],
    ["No hay descarga en curso para cancelar", "settings.ai_generic_error"],
    ["DB lock: poisoned", "settings.ai_generic_error"],
    // first row wins
    ["AI_PROVIDER_RATE_LIMITED after AI_PROVIDER_AUTH_INVALID", "settings.ai_cloud_auth_invalid"],
    ["ai_provider_forbidden", "settings.ai_generic_error"],
  ])("%s → %s", (text, key) => expect(aiErrorKey(text)).toBe(key));
});

describe("chat errors", () => {
  const t = (k: string) => `<${k}>`;
  it.each([
    ["AI_PROVIDER_API_KEY_MISSING", "<assistant.provider_api_key_missing>"],
    ["AI_PROVIDER_AUTH_INVALID", "<assistant.provider_auth_invalid>"],
    ["AI_PROVIDER_FORBIDDEN: model", "<assistant.provider_forbidden>"],
    ["AI_PROVIDER_QUOTA_EXHAUSTED", "<assistant.provider_quota_exhausted>"],
    ["AI_PROVIDER_RATE_LIMITED", "<assistant.provider_rate_limited>"],
    ["AI_PROVIDER_REQUEST_FAILED: timeout", "<assistant.provider_request_failed>"],
    ["AI_PROVIDER_RESPONSE_INVALID", "<assistant.provider_response_invalid>"],
    ["Error: Modelo IA no instalado (Qwen3-4B)", "<assistant.model_not_ready>"],
    ["AI_CLOUD_PRIVACY_ACK_REQUIRED", "<settings.ai_cloud_privacy_required>"],
    ["AI_PROVIDER_QUOTA_EXHAUSTED and AI_PROVIDER_API_KEY_MISSING", "<assistant.provider_api_key_missing>"],
    // unknown failures stay as the core wrote them, the models-list code included
    ["AI_PROVIDER_MODELS_FETCH_FAILED", "AI_PROVIDER_MODELS_FETCH_FAILED"],
    ["DB lock: poisoned", "DB lock: poisoned"],
  ])("%s → %s", (text, shown) => expect(chatErrorText(text, t)).toBe(shown));
});

describe("rule folder errors", () => {
  it.each<[string, object | null]>([
    ["Error guardando regla: carpeta no encontrada: '/no/existe/carpeta'",
      { key: "rules.error_folder_missing", params: { path: "/no/existe/carpeta" } }],
    ["Error guardando regla: no es una carpeta: '/home/u/nota.txt'",
      { key: "rules.error_not_a_folder", params: { path: "/home/u/nota.txt" } }],
    // A name may hold quotes of its own.
    ["Error guardando regla: carpeta no encontrada: '/h/it's'", { key: "rules.error_folder_missing", params: { path: "/h/it's" } }],
    ["Error guardando regla: carpeta no permitida", null],
    ["Error guardando regla: la cuenta 'x' del destino no está configurada", null],
  ])("%s", (text, want) => expect(ruleFolderError(text)).toEqual(want));
});

describe("model download errors", () => {
  // The engine's texts, with the detail the HTTP client or the system gave.
  it.each([
    ["Error conectando para descarga: Couldn't connect to server", "settings.ai_download_unreachable", "Couldn't connect to server"],
    ["Error HTTP al descargar modelo: 503 Service Unavailable", "settings.ai_download_http", "503 Service Unavailable"],
    ["Error durante descarga: Connection reset by peer", "settings.ai_download_interrupted", "Connection reset by peer"],
    ["Error creando archivo temporal: Permission denied", "settings.ai_download_disk", "Permission denied"],
    ["Error escribiendo modelo: No space left on device", "settings.ai_download_disk", "No space left on device"],
    ["Error flush: Input/output error", "settings.ai_download_disk", "Input/output error"],
    ["Error moviendo modelo a destino final: File exists", "settings.ai_download_disk", "File exists"],
    ["No se pudo crear directorio de modelos: Read-only file system", "settings.ai_download_disk", "Read-only file system"],
    ["Modelo 'x' no encontrado en el catálogo", "settings.ai_download_failed", "Modelo 'x' no encontrado en el catálogo"],
  ])("%s", (text, key, reason) => expect(downloadErrorText(text)).toEqual({ key, params: { reason } }));
});
