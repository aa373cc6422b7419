#!/usr/bin/env bash
# The poll check on a busy mesh for five minutes: three pondra nodes A—B—C
# with event-driven waits and PONDRA_POLL_CHECK=1 (C also sleeping through
# the passes it predicts quiet) announce, relay, carry a link and a resource
# from the test's host, send a message into a mailbox and answer host
# commands, round after round. It
# passes when no node reports a pass that acted after its prediction said
# none could. Run by hand (it is the e2e test PollCheck at length):
#
#   bench/poll_check_mesh.sh                 builds build/test and runs 300 s
#   RUN_S=60 bench/poll_check_mesh.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh

run_s=${RUN_S:-300}
tests=${E2E_TESTS:-}
if [ -z "$tests" ]; then
  cmake --build --preset test -j 2 --target pondra-e2e-tests >/dev/null
  tests=$PWD/build/test/tests/e2e/pondra-e2e-tests
fi
out=$(mktemp "${TMPDIR:-/tmp}/poll-check.XXXXXX.xml")
log=${LOG:-${TMPDIR:-/tmp}/poll_check_mesh.log}
trap 'rm -f "$out"' EXIT

echo "mixed run of ${run_s} s, three nodes, poll check on"
machine_load
status=0
POLL_CHECK_RUN_S=$run_s "$tests" --gtest_filter='PollCheck.*' --gtest_output="xml:$out" >"$log" 2>&1 || status=$?
grep -E '^\[  (PASSED|FAILED) |Failure$' "$log" || true
[ "$status" = 0 ] || echo "the whole output is in $log"
prop() { grep -o "name=\"$1\" value=\"[0-9]*\"" "$out" | head -n 1 | grep -o '[0-9][0-9]*' || echo '?'; }
printf '%-40s %s\n' "rounds of traffic:" "$(prop rounds) in $(prop seconds) s"
printf '%-40s %s\n' "skipped work reported ([poll-check]):" "$(prop reports) line(s)"
printf '%-40s %s\n' "C's passes, predicted with poll-skip:" "$(prop c_passes)"
printf '%-40s %s\n' "  of them sleeping over several windows:" "$(prop c_passes_over_windows)"
printf '%-40s %s\n' "  most windows in one wait:" "$(prop c_most_windows)"
exit $status
