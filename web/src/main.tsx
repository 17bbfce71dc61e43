import { render } from "preact";
import { AppShell } from "./components/AppShell";
import { setupI18n } from "./i18n";
import { dropTokenFromAddress } from "./lib/bridge";
import { client } from "./lib/client";
import "./styles.css";

dropTokenFromAddress();
setupI18n((code) => client.readTranslationFile(code), navigator.language)
  .catch((e) => console.error("Error iniciando los textos:", e))
  .finally(() => render(<AppShell />, document.getElementById("root")!));
