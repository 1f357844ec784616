#!/usr/bin/env node
// A browser for journeys that need one started by the program: it notes its process and
// arguments in the file named by OSTRELLE_STAND_IN_LOG (one JSON line) and runs until it is ended.
import { appendFileSync } from "node:fs";

appendFileSync(process.env.OSTRELLE_STAND_IN_LOG, `${JSON.stringify({ pid: process.pid, args: process.argv.slice(2) })}\n`);
process.on("SIGTERM", () => process.exit(0));
setInterval(() => {}, 60000);
