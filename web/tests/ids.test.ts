import { describe, expect, it } from "vitest";
import { DEVICE_ID_KEY, deviceId, randomUuid, wizardDeviceId } from "../src/lib/ids";
import { MemoryStorage } from "./fakes";

describe("identifiers", () => {
  it("makes the device id once: random base-36 digits and the time in base 36", () => {
    const s = new MemoryStorage();
    const now = 1767225600000;
    const id = deviceId(s, now);
    expect(id).toMatch(new RegExp(`^[0-9a-z]{10}${now.toString(36)}$`));
    expect(s.getItem(DEVICE_ID_KEY)).toBe(id);
    expect(deviceId(s, now + 5000)).toBe(id);
    expect(deviceId(new MemoryStorage(), now)).not.toBe(id);
  });

  it("keeps a device id stored by an earlier version", () => {
    const s = new MemoryStorage();
    s.setItem(DEVICE_ID_KEY, "abc");
    expect(deviceId(s)).toBe("abc");
  });

  it("links the wizard with its own throw-away id", () => {
    expect(wizardDeviceId(1234)).toBe("wizard_1234");
  });

  it("makes version 4 UUIDs", () => {
    expect(randomUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});
