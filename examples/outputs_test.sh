#!/bin/sh
# What the example writes, on the sample set it writes with --write-sample.
# After every run each input is checked unchanged (checksums), and a run that
# fails must leave neither the output folder nor a temporary folder.
#
#   outputs_test.sh <case> <work folder> <command that runs the example>
#     job          the results folder holds exactly Zan.cfg and the two images,
#                  and the job runs again on them; without --out nothing is
#                  written
#     refusals     an output folder that exists, a parent that cannot be
#                  written, two images with one file name, an option given
#                  twice, an argument that is no option, a SKU the file table
#                  does not name, --write-sample onto a folder that exists
#     write-fail   a file-size limit on the first file and after it, and a
#                  standard output whose reader has quit
#     signals      SIGINT in the middle of the writes (no folder made) and
#                  SIGTERM during the rename (the folder stands, exit 0),
#                  each sent at that system call by strace; 77 (skipped)
#                  where strace cannot trace
#     concurrent   four runs at once into one folder: exactly one makes it
set -u
mode=$1 dir=$2
shift 2
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || fail "no work folder $dir"
"$@" --write-sample sample >/dev/null || fail "--write-sample exited with $?"
for f in ftbl.bin tarvo.cfg ombl.cfg pqs.img efs.img; do
  [ -s "sample/$f" ] || fail "--write-sample wrote no $f"
done
sums=$(cksum sample/*)
listing=$(ls -A)
images="--pqs sample/pqs.img --efs sample/efs.img"
job="sample/ftbl.bin 3 sample/tarvo.cfg sample/ombl.cfg"

# The inputs as --write-sample left them; no folder made, none left behind.
untouched() {  # <what was run>
  [ "$(cksum sample/*)" = "$sums" ] || fail "$1: an input changed"
  [ "$(ls -A)" = "$listing" ] || fail "$1: the work folder now holds $(ls -A | tr '\n' ' ')"
}
# A run that must fail with a status of its own (not a signal), say why on
# standard error, and leave everything as it was.
refused() {  # <what> <command and arguments...>
  what=$1
  shift
  # Standard error through a pipe, which no file-size limit cuts.
  said=$("$@" 2>&1 >/dev/null; echo " $?")
  status=${said##* }
  [ "$status" -ne 0 ] && [ "$status" -lt 128 ] || fail "$what: exit $status"
  [ -n "${said% *}" ] || fail "$what: nothing said on standard error"
  untouched "$what"
}
# The results of a job: exactly the three files, the images changed.
results() {  # <folder>
  [ "$(ls -A "$1" | tr '\n' ' ')" = "Zan.cfg efs.img pqs.img " ] || fail "$1 holds $(ls -A "$1" | tr '\n' ' ')"
  cmp -s "$1/pqs.img" sample/pqs.img && fail "the PQS image in $1 is unchanged"
  [ -s "$1/Zan.cfg" ] || fail "$1/Zan.cfg is empty"
}

# shellcheck disable=SC2086 # $images and $job are lists of arguments
case $mode in
job)
  "$@" $images $job >/dev/null || fail "the job without --out exited with $?"
  untouched "the job without --out"
  "$@" $job --out out $images >/dev/null || fail "the job exited with $?"
  results out
  out_sums=$(cksum out/*)
  # The changed images mount again: the job runs on them.
  "$@" --pqs out/pqs.img --efs out/efs.img --out again sample/ftbl.bin 3 sample/tarvo.cfg >/dev/null \
    || fail "the job on its own results exited with $?"
  results again
  [ "$(cksum out/*)" = "$out_sums" ] || fail "the job on its own results changed them"
  rm -rf out again
  untouched "the jobs"
  ;;
refusals)
  mkdir out && listing=$(ls -A)
  refused "an output folder that exists" "$@" $images --out out $job
  refused "--write-sample onto a folder that exists" "$@" --write-sample out
  rmdir out && listing=$(ls -A)
  refused "a file as the output folder's parent" "$@" $images --out sample/ftbl.bin/out $job
  mkdir locked && chmod 555 locked && listing=$(ls -A)
  if [ "$(id -u)" -ne 0 ]; then
    refused "a parent that cannot be written" "$@" $images --out locked/out $job
  elif nobody="setpriv --reuid=65534 --regid=65534 --clear-groups" && $nobody cat sample/* >/dev/null 2>&1 &&
    $nobody "$@" --help >/dev/null 2>&1; then
    # root writes anywhere: the run is made as nobody.
    refused "a parent that cannot be written" $nobody "$@" $images --out locked/out $job
  fi
  [ -z "$(ls -A locked)" ] || fail "a parent that cannot be written: it holds $(ls -A locked)"
  rmdir locked && listing=$(ls -A)
  mkdir other && cp sample/pqs.img other/efs.img && listing=$(ls -A) || fail "cannot copy the PQS image"
  refused "two images with one file name" "$@" --pqs other/efs.img --efs sample/efs.img --out out $job
  cmp -s other/efs.img sample/pqs.img || fail "two images with one file name: an input changed"
  refused "an option given twice" "$@" $images --out out --pqs sample/pqs.img $job
  refused "an argument that is no option" "$@" $images -v --out out $job
  refused "a SKU the file table does not name" "$@" $images --out out sample/ftbl.bin 4 sample/tarvo.cfg
  ;;
write-fail)
  # ulimit -f counts blocks of 512 (dash) or 1024 bytes (bash): either way
  # 100 holds Zan.cfg, the first file written, and not the PQS image after it.
  for limit in 0 100; do
    refused "a file-size limit of $limit" sh -c "ulimit -f $limit && exec \"\$@\"" sh "$@" $images --out out $job
  done
  # A standard output whose reader has quit before the job reports.
  rm -f ../pipe && mkfifo ../pipe || fail "cannot make a FIFO"
  refused "a standard output closed by its reader" sh -c \
    'exec 3<>../pipe 4>../pipe 3<&- && exec "$@" >&4 4>&-' sh "$@" $images --out out $job
  ;;
signals)
  strace -o /dev/null true 2>/dev/null || { echo "skipped: strace cannot trace here"; exit 77; }
  # A file is flushed after it is written: SIGINT at the second flush comes
  # after Zan.cfg and the PQS image, before the EFS image.
  strace -o /dev/null -e trace=fsync -e inject=fsync:signal=SIGINT:when=2 "$@" $images --out out $job \
    >/dev/null 2>../err
  status=$?
  [ $status -ne 0 ] || fail "SIGINT in the middle of the writes: exit 0"
  [ -s ../err ] || fail "SIGINT in the middle of the writes: nothing said on standard error"
  untouched "SIGINT in the middle of the writes"
  # SIGTERM sent at the rename is held back until it is done: it changes
  # nothing.
  strace -o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:signal=SIGTERM:when=1 \
    "$@" $images --out out $job >/dev/null || fail "SIGTERM at the rename: exit $?"
  results out
  ;;
concurrent)
  rm -f ../status-*
  for run in 1 2 3 4; do
    ("$@" $images --out out $job >/dev/null 2>&1; echo $? >"../status-$run") &
  done
  wait
  [ "$(cat ../status-* | grep -cx 0)" -eq 1 ] || fail "four runs at once into one folder: exits $(cat ../status-* | tr '\n' ' ')"
  [ "$(cat ../status-* | awk '$1 >= 128' | wc -l)" -eq 0 ] || fail "four runs at once: one was killed"
  results out
  "$@" $images --out alone $job >/dev/null || fail "a run alone exited with $?"
  for f in Zan.cfg pqs.img efs.img; do
    cmp -s "out/$f" "alone/$f" || fail "four runs at once: $f is not what a run alone writes"
  done
  rm -rf out alone
  untouched "four runs at once"
  ;;
*)
  fail "no such case: $mode"
  ;;
esac
echo "passed: $mode"
