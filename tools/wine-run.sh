#!/usr/bin/env bash
# Runs a Windows program under wine without a desktop and without a question:
# the CMake emulator of the MinGW test builds, so that ctest and the test
# discovery start every test program through it.
#
# Usage: wine-run.sh <wine64|wine> <prefix-dir> <program.exe> [args...]
#        wine-run.sh <wine64|wine> <prefix-dir> --wait-server
#
# The second form waits until the prefix's wineserver, and with it every
# process it started, has ended (CI leaves nothing running).
#
# The wine prefix lives in <prefix-dir> (inside the build tree), is created on
# first use under a lock (parallel tests wait for it), and never asks to
# install Mono or Gecko. The program's exit code is this script's.
#
# wine 8's loader sometimes fails to start a program at all: address space
# layout randomisation has put something where the loader must map the
# shared user data page, and it prints "err:virtual:virtual_alloc_first_teb
# wine: failed to map the shared user data" and exits with status 1 before
# any of the program runs (seen with wine64 about once in 3,000 starts). So
# the script lets wine's err:virtual lines through (the only channel it does
# not silence), and a run that ends with status 1 after such a line is run
# once more, under either loader.
#
# wine 8's 32-bit loader also sometimes dies of SIGSEGV (status 139) while
# a program that has already finished is ending: GoogleTest's Windows port
# starts a watcher thread, and a test program that exits within milliseconds
# can exit while that thread is still starting. A program's own crash under
# wine ends with its exception code instead (5 for an access violation, 3 for
# abort()). The same race shows, more rarely, as the loader losing its
# wineserver connection: it prints "wine client error:0: ..." (thread id 0,
# a thread still starting) and exits with status 1. So under `wine` (not
# wine64) a run that ends with status 139, or with 1 after such a line, is
# run once more too.
#
# A run is repeated once at most, with a note on standard error, and the
# script fails if that run dies the same way; only the counted run's output
# is printed, stdout and stderr each to its own, so that the test discovery
# and the comparison of the example's output see one run. Any other status,
# a program's own exit code or crash, is never retried.
#
# For testing only: DORV_TEST_WINE_LOADER names a program to use as the
# loader (either one) instead of wine's.
set -euo pipefail
loader=$1 prefix=$(realpath -m "$2")  # wine wants an absolute path
shift 2

# Debian's wine64 and wine32 packages keep their loaders out of PATH.
case $loader in
  wine64) wine=${DORV_TEST_WINE_LOADER:-$(command -v wine64 || echo /usr/lib/wine/wine64)}
          server=$(command -v wineserver64 || command -v wineserver || echo /usr/lib/wine/wineserver64) ;;
  wine) wine=${DORV_TEST_WINE_LOADER:-/usr/lib/wine/wine}
        server=$(command -v wineserver32 || command -v wineserver || echo /usr/lib/wine/wineserver32)
        # A 32-bit prefix: wine does not look for a 64-bit half.
        export WINEARCH=win32 ;;
  *) echo "wine-run.sh: unknown loader '$loader' (wine64 or wine)" >&2; exit 2 ;;
esac
if [[ ! -x $wine ]]; then
  if [[ $loader == wine ]]; then
    hint="dpkg --add-architecture i386 && apt-get update && apt-get install wine32:i386"
  else
    hint="apt-get install wine64"
  fi
  echo "wine-run.sh: $loader is not installed (Debian: $hint)" >&2
  exit 2
fi

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all,err+virtual}

if [[ ${1:-} == --wait-server ]]; then
  [[ -d $prefix ]] || exit 0
  exec "$server" -w
fi
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# No display: wine's console programs need none, and no window may open.
unset DISPLAY WAYLAND_DISPLAY

# wineserver writes the registry files lazily, so a marker of our own says
# that the prefix is complete.
if [[ ! -f $prefix.ready ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f $prefix.ready ]]; then
      # A prefix that is not made in five minutes is waiting for something
      # that never comes: fail rather than hang. A loader that could not
      # start it (see above) gets a second try.
      if ! timeout 300 "$wine" wineboot --init >/dev/null 2>&1 </dev/null &&
         ! timeout 300 "$wine" wineboot --init >/dev/null 2>&1 </dev/null; then
        echo "wine-run.sh: wineboot could not make the prefix $prefix" >&2
        exit 1
      fi
      touch "$prefix.ready"
    fi
  ) 9>"$prefix.lock"
fi

# Whether the loader, not the program, ended the run: a loader that could
# not map the shared user data says so and answers 1 (either loader); under
# `wine`, bash answers 128 + 11 for a loader killed by SIGSEGV, and a loader
# that lost its wineserver connection says so in a line of its own and
# answers 1. A program that itself exits with 139 under `wine` cannot be
# told apart: it runs twice and still fails.
loader_died() {  # <status> <stderr file>
  (($1 == 1)) && grep -q 'failed to map the shared user data' "$2" && return 0
  [[ $loader == wine ]] || return 1
  (($1 == 139)) || { (($1 == 1)) && grep -q '^wine client error:' "$2"; }
}
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine" "$@" </dev/null >"$out" 2>"$err" || status=$?
if loader_died "$status" "$err"; then
  echo "wine-run.sh: the $loader loader failed (status $status) running ${1:-}: running it once more" >&2
  status=0
  "$wine" "$@" </dev/null >"$out" 2>"$err" || status=$?
  if loader_died "$status" "$err"; then
    echo "wine-run.sh: the $loader loader failed again (status $status) running ${1:-}" >&2
  fi
fi
cat "$out"
cat "$err" >&2
exit "$status"
