// Puts the mock program in place before the page's own scripts run: the page tests load this as
// an init script, with their configuration in `__OSTRELLE_MOCK_CONFIG__`.
import { MockProgram, type MockConfig } from "./program";

declare global {
  var __OSTRELLE_MOCK_CONFIG__: MockConfig | undefined;
  var __ostrelleMock: MockProgram | undefined;
}

function labelOf(path: string): string {
  if (path.endsWith("/guide.html")) return "guide";
  if (path.endsWith("/driver.html")) return "driver";
  if (path.endsWith("/widget.html")) return "widget";
  return "main";
}

const config: MockConfig = { label: labelOf(location.pathname), ...(globalThis.__OSTRELLE_MOCK_CONFIG__ ?? {}) };
const program = new MockProgram(config);
globalThis.__ostrelleMock = program;
globalThis.__OSTRELLE_TRANSPORT__ = program;
