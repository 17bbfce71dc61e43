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

export function updateErrorText(text: string): TextKey {
  const key = firstMatch(UPDATE_ERRORS, text);
  return key ? { key } : { key: "updates.errors.generic", params: { message: text } };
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
