import { describe, expect, it } from "vitest";
import { linkErrorKey, parseSessionConflict, updateErrorText } from "../src/lib/errors";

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
