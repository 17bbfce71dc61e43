// Writes resources/i18n/{fr,de,pt,it}.json from the interface's text tables.
import { readFileSync, mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { buildLocaleFile, PREGENERATED } from "./locale-file.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const read = (code) => JSON.parse(readFileSync(join(web, "src/locales", `${code}.json`), "utf8"));
const outDir = join(web, "..", "resources", "i18n");
mkdirSync(outDir, { recursive: true });
const english = read("en");
for (const code of PREGENERATED) {
  const file = join(outDir, `${code}.json`);
  writeFileSync(file, buildLocaleFile(read(code), english));
  console.log(`wrote ${file}`);
}
