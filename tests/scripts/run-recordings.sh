#!/usr/bin/env bash
# scripts/run names the recordings of a run (the recording application's WAV and the speakers')
# when the program starts and again when it ends, marks one that was never written, describes
# them in the machine it writes, keeps them and the host's devices out of the machine a second
# launch hands over through, and with --live gives the machine the host's microphone and output.
# The build and the program are stand-ins: the program notes what it was given, writes the
# control file and one recording, and ends.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Setup and configure count as done; the build does nothing.
build=$tmp/build/linux
run=$build/run
mkdir -p "$tmp/bin" "$build/src/app"
cat "$root/scripts/setup" "$root/scripts/packages.txt" "$root/ui/package-lock.json" | sha256sum | cut -d' ' -f1 >"$build/setup.stamp"
touch "$build/build.ninja"
printf '#!/usr/bin/env bash\nexit 0\n' >"$tmp/bin/cmake"
chmod +x "$tmp/bin/cmake"
[ -f "$root/.ort-dir" ] && [ -d "$root/ui/node_modules" ] || fail "scripts/setup has not run in $root"

cat >"$build/src/app/ostrelle" <<STUB
#!/usr/bin/env bash
printf '%s\n' "\$@" >"$tmp/arguments"
cp "\$OSTRELLE_SIM" "$tmp/machine-seen.json"
control=\${1#--test-control=}
printf 'RIFF' >"$run/recording.wav"
echo '{"token": "t", "origin": "http://127.0.0.1:9", "desktop": "http://127.0.0.1:9/__desktop", "windows": {"main": "http://127.0.0.1:9/index.html"}}' >"\$control"
sleep 1
STUB
chmod +x "$build/src/app/ostrelle"

launch() { env -u OSTRELLE_SIM DISPLAY= WAYLAND_DISPLAY= OSTRELLE_BUILD_DIR=$tmp/build PATH="$tmp/bin:$PATH" "$root/scripts/run" "$@" 2>&1; }

output=$(launch --minimized) || fail "the run ended with $?: $output"
recording_line="the recording application (the cleaned virtual microphone): $run/recording.wav"
[ "$(grep -cF "$recording_line" <<<"$output")" = 2 ] || fail "the recording application's WAV is not named at start and exit: $output"
grep -qF "Speakers (Sim USB Audio) (where Listen plays): $run/speakers.wav" <<<"$output" ||
  fail "the speakers' WAV is not named: $output"
grep -qF "$run/speakers.wav (not written)" <<<"$output" || fail "a recording never written is not marked: $output"
grep -qF "$recording_line (not written)" <<<"$output" && fail "a written recording is marked as not written: $output"
node -e '
const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const [mic, speakers] = m.audio.devices;
if (m.driver.recording !== "recording.wav" || speakers.file !== "speakers.wav" || speakers.host || mic.source.kind !== "wav")
  throw new Error(JSON.stringify(m));
const h = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
if (h.driver.recording || h.audio.devices.some((d) => d.file || d.host) || !h.root.startsWith("/"))
  throw new Error("the hand-over machine: " + JSON.stringify(h));
' "$tmp/machine-seen.json" "$run/handover.json" || fail "the machine descriptions"
[ "$(cat "$tmp/arguments")" = "$(printf '%s\n' "--test-control=$run/control.json" --minimized)" ] ||
  fail "the program's arguments: $(cat "$tmp/arguments")"

output=$(OSTRELLE_LIVE_CAPTURE=hw:2,0 launch --live) || fail "the live run ended with $?: $output"
grep -qF "Live: speak into this computer's microphone" <<<"$output" || fail "the live run does not say so: $output"
node -e '
const m = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
const [mic, speakers] = m.audio.devices;
if (mic.source.kind !== "host" || mic.source.device !== "hw:2,0" || speakers.host !== "default") throw new Error(JSON.stringify(m));
const h = JSON.parse(require("fs").readFileSync(process.argv[2], "utf8"));
if (h.audio.devices[0].source.kind !== "silence" || h.audio.devices[1].host) throw new Error("hand-over: " + JSON.stringify(h));
' "$tmp/machine-seen.json" "$run/handover.json" || fail "the live machine descriptions"
[ "$(cat "$tmp/arguments")" = "--test-control=$run/control.json" ] || fail "--live reached the program: $(cat "$tmp/arguments")"
echo "ok"
