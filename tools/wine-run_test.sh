#!/usr/bin/env bash
# wine-run.sh with a stand-in loader (no wine needed): under either loader,
# a run that could not map the shared user data (status 1 after wine's
# err:virtual line) is run again; under `wine`, so is one whose loader dies
# of SIGSEGV or loses its wineserver connection (status 1 after wine's
# client-error line). Only the second run's output is printed; a loader that
# fails twice fails; a program's own crash (status 5) or exit status 1 is
# passed through without a second run, and wine64 runs again only for the
# start-up failure.
#
# Usage: wine-run_test.sh <work folder>
set -u
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }

{ rm -rf "$dir" && mkdir -p "$dir"; } || fail "no work folder $dir"
dir=$(cd "$dir" && pwd)

# The stand-in loader: answers 0 to the prefix's wineboot; otherwise counts
# its run, prints which run it is and ends as $dir/plan says for that run
# (one word a line: segv, lost (the server connection), unmapped (the shared
# user data), or an exit status).
cat >"$dir/loader" <<LOADER
#!/usr/bin/env bash
[[ \$1 == wineboot ]] && exit 0
echo x >>"$dir/runs"
n=\$(wc -l <"$dir/runs")
echo "stdout of run \$n"
echo "stderr of run \$n" >&2
how=\$(sed -n "\${n}p" "$dir/plan")
if [[ \$how == segv ]]; then ulimit -c 0; kill -SEGV \$\$; fi
if [[ \$how == lost ]]; then echo "wine client error:0: recvmsg: Connection reset by peer" >&2; exit 1; fi
if [[ \$how == unmapped ]]; then
  echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2; exit 1
fi
exit "\${how:-0}"
LOADER
chmod +x "$dir/loader"

# Runs wine-run.sh with the stand-in on the plan given; sets status, out, err
# and runs (how often the loader ran the program).
loader=wine
run() {  # <plan...>
  printf '%s\n' "$@" >"$dir/plan"
  rm -f "$dir/runs"
  status=0
  DORV_TEST_WINE_LOADER=$dir/loader "$here/wine-run.sh" "$loader" "$dir/prefix" test.exe \
    >"$dir/out" 2>"$dir/err" || status=$?
  out=$(cat "$dir/out") err=$(cat "$dir/err")
  runs=$(wc -l <"$dir/runs" 2>/dev/null || echo 0)
}

run segv 0
[[ -f $dir/prefix.ready ]] || fail "the prefix was not made"
[[ $status == 0 && $runs == 2 ]] || fail "SIGSEGV once: status $status after $runs runs"
[[ $out == "stdout of run 2" ]] || fail "SIGSEGV once: stdout is '$out'"
[[ $err == *"once more"* && $err == *"stderr of run 2"* && $err != *"run 1"* ]] \
  || fail "SIGSEGV once: stderr is '$err'"

run segv segv 0
[[ $status == 139 && $runs == 2 ]] || fail "SIGSEGV twice: status $status after $runs runs"
[[ $err == *"again"* ]] || fail "SIGSEGV twice: stderr is '$err'"

run lost 0
[[ $status == 0 && $runs == 2 && $out == "stdout of run 2" ]] \
  || fail "server connection lost once: status $status after $runs runs, stdout '$out'"

run lost segv
[[ $status == 139 && $runs == 2 ]] || fail "lost, then SIGSEGV: status $status after $runs runs"

run 1 0
[[ $status == 1 && $runs == 1 ]] || fail "status 1 of the program: status $status after $runs runs"

run 5 0
[[ $status == 5 && $runs == 1 ]] || fail "status 5: status $status after $runs runs"
[[ $out == "stdout of run 1" && $err == "stderr of run 1" ]] || fail "status 5: stdout '$out', stderr '$err'"

run unmapped 0
[[ $status == 0 && $runs == 2 && $out == "stdout of run 2" ]] \
  || fail "shared user data not mapped once: status $status after $runs runs, stdout '$out'"

loader=wine64
run unmapped 0
[[ $status == 0 && $runs == 2 && $out == "stdout of run 2" && $err == *"once more"* ]] \
  || fail "wine64, shared user data not mapped once: status $status after $runs runs, stdout '$out'"

run unmapped unmapped 0
[[ $status == 1 && $runs == 2 && $err == *"again"* ]] \
  || fail "wine64, shared user data not mapped twice: status $status after $runs runs"

run segv 0
[[ $status == 139 && $runs == 1 ]] || fail "wine64, SIGSEGV: status $status after $runs runs"

run lost 0
[[ $status == 1 && $runs == 1 ]] || fail "wine64, server connection lost: status $status after $runs runs"

echo "passed: wine-run.sh retries only a run the loader ended, once"
