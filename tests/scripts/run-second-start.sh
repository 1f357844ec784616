#!/usr/bin/env bash
# A second scripts/run while one runs: it says the program is already running, hands its arguments
# to the running program through a second launch, leaves the first run's files alone and builds
# nothing. The running program is a stand-in that carries the program's path as its name.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
first=""
cleanup() {
  [ -z "$first" ] || kill "$first" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Only what the hand-over needs is on the path: a run that would set up or build fails at once.
mkdir -p "$tmp/bin"
for tool in bash cat tr head timeout dirname env; do ln -s "$(command -v "$tool")" "$tmp/bin/$tool"; done
build=$tmp/build/linux
program=$build/src/app/ostrelle
mkdir -p "$build/run" "$(dirname "$program")"
# The second launch: notes what it was given and ends, as a launch that hands over does.
cat >"$program" <<STUB
#!/usr/bin/env bash
printf '%s\n' "\$OSTRELLE_SIM" "\$@" >"$tmp/handed-over"
STUB
chmod +x "$program"

# The first run's program, its files as that run left them.
bash -c 'exec -a "$0" sleep 300' "$program" &
first=$!
for _ in $(seq 50); do
  [ "$(tr '\0' '\n' <"/proc/$first/cmdline" | head -n 1)" = "$program" ] && break
  sleep 0.1
done
echo "$first" >"$build/run/ostrelle.pid"
echo '{"port": 1}' >"$build/run/control.json"
echo '{"root": "machine"}' >"$build/run/machine.json"
echo "$build/run/machine.json" >"$build/run/sim"
before=$(cd "$build" && find . -type f -newer "$program" -exec sha256sum {} + | sort)

output=$(OSTRELLE_BUILD_DIR=$tmp/build PATH=$tmp/bin "$root/scripts/run" --minimized 2>&1) || fail "the second run ended with $?: $output"
case $output in *"already running"*) ;; *) fail "the second run did not say the program is running: $output" ;; esac
case $output in *ninja*|*setup:*) fail "the second run set up or built: $output" ;; esac
kill -0 "$first" 2>/dev/null || fail "the first program no longer runs"
[ "$(cat "$tmp/handed-over" 2>/dev/null)" = "$(printf '%s\n' "$build/run/machine.json" --minimized)" ] ||
  fail "the second launch was not handed the arguments and machine: $(cat "$tmp/handed-over" 2>/dev/null)"
rm -f "$tmp/handed-over"
after=$(cd "$build" && find . -type f -newer "$program" -exec sha256sum {} + | sort)
[ "$before" = "$after" ] || fail "the first run's files changed: $(diff <(echo "$before") <(echo "$after"))"

# Once the first program has ended, its stale process file no longer counts as a running program.
kill "$first"
wait "$first" 2>/dev/null || true
first=""
[[ "$(OSTRELLE_BUILD_DIR=$tmp/build PATH=$tmp/bin "$root/scripts/run" 2>&1)" != *"already running"* ]] ||
  fail "an ended program still counts as running"
echo "ok"
