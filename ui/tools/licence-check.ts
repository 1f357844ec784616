// Refuses a build that bundles a package under a licence outside the allowed set, or one that
// THIRD-PARTY-NOTICES.md does not list (`npm run notices` writes it).
import { readFileSync } from "node:fs";
import type { Plugin } from "vite";
import { licenceAllowed, packageDirOf, readPackage } from "./licences.mjs";

export function licenceCheck(options: { notices: string }): Plugin {
  return {
    name: "ostrelle-licence-check",
    apply: "build",
    generateBundle(_output, bundle) {
      const dirs = new Set<string>();
      for (const item of Object.values(bundle)) {
        const files = item.type === "chunk" ? item.moduleIds : item.originalFileNames;
        for (const f of files) {
          const dir = packageDirOf(f.replace(/^\0/, "").replace(/\?.*$/, ""));
          if (dir) dirs.add(dir);
        }
      }
      const notices = readFileSync(options.notices, "utf8");
      for (const dir of [...dirs].sort()) {
        const pkg = readPackage(dir);
        if (!licenceAllowed(pkg.licence)) {
          this.error(`${pkg.name} ${pkg.version} is under "${pkg.licence}", which the pages may not bundle`);
        }
        if (!notices.includes(`## ${pkg.name} ${pkg.version} (${pkg.licence})`)) {
          this.error(`${pkg.name} ${pkg.version} is bundled but not in THIRD-PARTY-NOTICES.md; run npm run notices`);
        }
      }
    },
  };
}
