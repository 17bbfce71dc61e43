import { afterEach, describe, expect, it } from "vitest";
import { formatCatalogSize, formatKb, formatResultSize, formatSpace, parseSqliteUtc, transferAge } from "../src/lib/formats";

describe("sizes", () => {
  it.each([[0, "0 KB"], [1023, "1 KB"], [1536, "2 KB"], [10 * 1024 * 1024, "10240 KB"]])("%d bytes → %s", (b, s) =>
    expect(formatKb(b)).toBe(s));

  const GB = 1024 ** 3;
  it.each([
    [0, "0 GB"],
    [GB / 2, "0.5 GB"],
    [15 * GB, "15.0 GB"],
    [1023.9 * GB, "1023.9 GB"],
    [1024 * GB, "1.0 TB"],
    [2.25 * 1024 * GB, "2.3 TB"],
  ])("%d bytes of cloud space → %s", (b, s) => expect(formatSpace(b)).toBe(s));
});

describe("age of a transfer", () => {
  const tz = process.env.TZ;
  afterEach(() => { process.env.TZ = tz; });
  const now = Date.UTC(2026, 4, 10, 12, 0, 0);

  it.each(["UTC", "America/Los_Angeles", "Asia/Kolkata", "Pacific/Kiritimati"])(
    "one minute ago shows 1m in %s", (zone) => {
      process.env.TZ = zone;
      expect(transferAge("2026-05-10 11:59:00", now)).toEqual({ justNow: false, text: "1m" });
    });

  it.each([
    ["2026-05-10 11:59:01", { justNow: true }],
    ["2026-05-10 12:00:30", { justNow: true }],
    ["2026-05-10 11:00:01", { justNow: false, text: "59m" }],
    ["2026-05-10 11:00:00", { justNow: false, text: "1h" }],
    ["2026-05-09 12:00:01", { justNow: false, text: "23h" }],
    ["2026-05-09 12:00:00", { justNow: false, text: "1d" }],
    ["2026-04-10 12:00:00", { justNow: false, text: "30d" }],
  ])("%s", (ts, age) => expect(transferAge(ts, now)).toEqual(age));

  it("shows a time it cannot read as it came", () => {
    expect(transferAge("yesterday", now)).toEqual({ justNow: false, text: "yesterday" });
  });

  it("reads SQLite's text as UTC", () => {
    expect(parseSqliteUtc("2026-05-10 11:59:00")).toBe(Date.UTC(2026, 4, 10, 11, 59, 0));
  });
});

describe("model and found-file sizes", () => {
  const KB = 1024, MB = 1024 ** 2, GB = 1024 ** 3;
  it.each([
    [0, "0 B"],
    [500, "500.0 B"],
    [KB, "1.0 KB"],
    [1536, "1.5 KB"],
    [MB - 1, "1024.0 KB"],
    [MB, "1.0 MB"],
    [GB, "1.0 GB"],
    [1200000000, "1.1 GB"],
    [5500000000, "5.1 GB"],
    [3 * 1024 * GB, "3072.0 GB"], // GB is the largest unit
  ])("catalog: %d bytes → %s", (b, s) => expect(formatCatalogSize(b)).toBe(s));

  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [KB, "1 KB"],
    [1536, "2 KB"],
    [MB - 1, "1024 KB"],
    [MB, "1.0 MB"],
    [2.25 * MB, "2.3 MB"],
    [GB, "1.00 GB"],
    [1.256 * GB, "1.26 GB"],
  ])("search result: %d bytes → %s", (b, s) => expect(formatResultSize(b)).toBe(s));
});
