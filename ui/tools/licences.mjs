// The licences the pages may bundle, and reading a package's licence from its package.json.
import { readFileSync } from "node:fs";
import { join } from "node:path";

const ALLOWED = new Set(["MIT", "ISC", "OFL-1.1", "Apache-2.0", "BSD-2-Clause", "BSD-3-Clause", "BSD"]);

/** Whether an SPDX expression (single id, or ids joined by OR / AND) is one the pages may carry. */
export function licenceAllowed(expression) {
  const text = String(expression ?? "").replace(/[()]/g, " ").trim();
  if (!text) return false;
  return text.split(/\s+OR\s+/).some((alt) => alt.split(/\s+AND\s+/).every((id) => ALLOWED.has(id.trim())));
}

export function readPackage(dir) {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const licence = typeof pkg.license === "string" ? pkg.license : (pkg.license?.type ?? "");
  return { name: pkg.name, version: pkg.version, licence, dir };
}

/** The package folder under node_modules that a bundled file comes from, or null. */
export function packageDirOf(file) {
  const m = /^(.*[\\/]node_modules[\\/])((?:@[^\\/]+[\\/])?[^\\/]+)/.exec(file);
  return m ? m[1] + m[2] : null;
}
