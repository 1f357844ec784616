// Writes THIRD-PARTY-NOTICES.md: every package the pages can bundle (the production dependencies
// and theirs, from package-lock.json) with its licence text. `--write` writes; without it the file
// is only compared, and a difference fails.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { licenceAllowed, readPackage } from "./licences.mjs";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const lock = JSON.parse(readFileSync(join(ui, "package-lock.json"), "utf8"));

const dirs = Object.entries(lock.packages)
  .filter(([path, entry]) => path.startsWith("node_modules/") && !entry.dev && !entry.optional)
  .map(([path]) => join(ui, path))
  .sort();

function licenceText(dir) {
  const file = readdirSync(dir).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  return file ? readFileSync(join(dir, file), "utf8").trim() : null;
}

let out =
  "# Third-party notices\n\n" +
  "The pages embedded in Ostrelle bundle these packages. This file is written by `npm run notices`;\n" +
  "the build refuses a bundled package that is missing here or whose licence is not MIT, ISC,\n" +
  "OFL-1.1, Apache-2.0 or BSD.\n";
for (const dir of dirs) {
  const pkg = readPackage(dir);
  if (!licenceAllowed(pkg.licence)) {
    console.error(`${pkg.name} ${pkg.version}: licence "${pkg.licence}" is not allowed in the pages`);
    process.exit(1);
  }
  const text = licenceText(dir);
  if (!text) {
    console.error(`${pkg.name} ${pkg.version}: no licence file`);
    process.exit(1);
  }
  out += `\n## ${pkg.name} ${pkg.version} (${pkg.licence})\n\n\`\`\`text\n${text}\n\`\`\`\n`;
}

const target = join(ui, "THIRD-PARTY-NOTICES.md");
if (process.argv.includes("--write")) {
  writeFileSync(target, out);
  console.log(`wrote ${target} (${dirs.length} packages)`);
} else if (!existsSync(target) || readFileSync(target, "utf8") !== out) {
  console.error("THIRD-PARTY-NOTICES.md is out of date; run npm run notices");
  process.exit(1);
}
