#!/bin/sh
# What the example promises about its results and its exits, on the sample
# set it writes with --write-sample. After every run each input is checked
# unchanged (checksums), and a run that fails must leave neither the output
# folder nor a temporary folder. Refusals exit 2 before the library starts
# (nothing of the job on standard output); failures after the job exit 1;
# both say why on standard error.
#
#   outputs_test.sh <case> <work folder> <command that runs the example>
#     job          the results folder holds exactly Zan.cfg and the two images
#                  in the umask's modes, also under a umask without the
#                  owner's write bit; the job runs again on them, a bare
#                  Zan.cfg table given as ombl.cfg is refused and runs behind
#                  a head; the command --write-sample prints runs as printed,
#                  also for a folder whose name starts with '-'; a backslash
#                  is a name character; without --out nothing is written
#     refusals     an output folder that exists, its name or path too long,
#                  a parent missing, a file, not writable or not searchable,
#                  a temporary name taken by a file and a dangling link, two
#                  images with one file name, an option given twice, an
#                  argument that is no option, a SKU the file table does not
#                  name, --write-sample onto a folder that exists, an input
#                  larger than the library takes, an input (a stream or a
#                  file) that does not fit in memory
#     failures     a file-size limit on the first file and after it, a
#                  standard output whose reader has quit, a start-up the
#                  library refuses (its key and message on standard error),
#                  a final termination that fails
#     stops        SIGINT, SIGTERM, SIGHUP and SIGQUIT while an input is read
#                  from a FIFO and in the middle of the writes, SIGTERM just
#                  before a FIFO is opened: the run dies by that signal and
#                  says so; SIGTERM at the rename changes nothing; the folder
#                  is flushed before the rename, its parent after it; 77
#                  (skipped) where strace cannot trace
#     concurrent   four runs held at a gate until all have taken their place,
#                  then into one folder: exactly one makes it; a folder that
#                  appears during a run, holding a file or empty, is never
#                  replaced (an empty one only where the file system has the
#                  no-replace rename)
set -u
mode=$1 dir=$2
shift 2
# A failure also releases the runs still waiting for a FIFO: a writer comes
# and goes, and they read an empty file table.
fail() {
  echo "FAIL: $*"
  for fifo in ../fifo*; do [ -p "$fifo" ] && : <>"$fifo"; done 2>/dev/null
  exit 1
}
ulimit -c 0  # a run ended by SIGQUIT leaves no core file in the work folder

# The work folder; its parent, of this case alone, holds what is not an input.
rm -rf "$dir" && mkdir -p "$dir/work" && cd "$dir/work" || fail "no work folder $dir/work"
"$@" --write-sample sample >/dev/null || fail "--write-sample exited with $?"
for f in ftbl.bin tarvo.cfg ombl.cfg pqs.img efs.img; do
  [ -s "sample/$f" ] || fail "--write-sample wrote no $f"
done
sums=$(cksum sample/*)
listing=$(ls -A)
images="--pqs sample/pqs.img --efs sample/efs.img"
job="sample/ftbl.bin 3 sample/tarvo.cfg sample/ombl.cfg"
nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
# Runs as someone the permissions apply to: root as nobody, where it can.
if [ "$(id -u)" -ne 0 ]; then
  as_user=
elif $nobody cat sample/* >/dev/null 2>&1 && $nobody "$@" --help >/dev/null 2>&1; then
  as_user=$nobody
else
  as_user=none
fi

# The inputs as --write-sample left them; no folder made, none left behind.
untouched() {  # <what was run>
  [ "$(cksum sample/*)" = "$sums" ] || fail "$1: an input changed"
  [ "$(ls -A)" = "$listing" ] || fail "$1: the work folder now holds $(ls -A | tr '\n' ' ')"
}
# A run that must exit with <status> (2: refused before the library starts,
# so nothing of the job on standard output; 1: failed after it), say on
# standard error what <said> matches, and leave everything as it was.
ends() {  # <status> <what> <said: grep -E pattern> <command and arguments...>
  expected=$1 what=$2 pattern=$3
  shift 3
  # Standard error through a pipe, which no file-size limit cuts.
  said=$("$@" 2>&1 >../out; echo " $?")
  status=${said##* }
  printf '%s\n' "${said% *}" >../err
  [ "$status" -eq "$expected" ] || fail "$what: exit $status, not $expected ($(head -c 300 ../err))"
  grep -Eq "$pattern" ../err || fail "$what: standard error does not say /$pattern/: $(head -c 300 ../err)"
  if [ "$expected" -eq 2 ] && grep -q 'starting the library' ../out; then
    fail "$what: refused only after the library started"
  fi
  untouched "$what"
}
refused() { ends 2 "$@"; }
failed() { ends 1 "$@"; }
# The results of a job: exactly the three files, the images changed.
results() {  # <folder>
  [ "$(ls -A "$1" | tr '\n' ' ')" = "Zan.cfg efs.img pqs.img " ] || fail "$1 holds $(ls -A "$1" | tr '\n' ' ')"
  cmp -s "$1/pqs.img" sample/pqs.img && fail "the PQS image in $1 is unchanged"
  [ -s "$1/Zan.cfg" ] || fail "$1/Zan.cfg is empty"
}
same_results() {  # <folder> <folder>
  results "$1"
  for f in Zan.cfg pqs.img efs.img; do cmp -s "$1/$f" "$2/$f" || fail "$1/$f is not $2/$f"; done
}
# The modes of a folder and its files, as ls shows them.
modes() { ls -ld "$1" "$1"/* | cut -c1-10 | tr '\n' ' '; }
# Waits until <n> runs have made their temporary folders in <folder>.
wait_temporaries() {  # <n> <folder>
  tries=0
  while [ "$(find "$2" -maxdepth 1 -name 'dorv_example-partial-*' | wc -l)" -lt "$1" ]; do
    tries=$((tries + 1))
    [ $tries -lt 600 ] || fail "the runs did not make their temporary folders"
    sleep 0.05
  done
}
# A head for a bare Zan.cfg table: the ombl.cfg partition of a second round.
ombl_of() {  # <Zan.cfg> <ombl.cfg>
  python3 -c 'import sys; t = open(sys.argv[1], "rb").read()
sys.stdout.buffer.write(bytes(8) + len(t).to_bytes(4, "little") + bytes(4) + t)' "$1" >"$2"
}

emulator=
[ $# -gt 1 ] && emulator=$1

# shellcheck disable=SC2086 # $images, $job and $emulator are lists of words
case $mode in
job)
  "$@" $images $job >../out || fail "the job without --out exited with $?"
  grep -q 'nothing was written' ../out || fail "the job without --out does not say that nothing was written"
  untouched "the job without --out"
  (umask 027 && exec "$@" $job --out out $images >/dev/null) || fail "the job exited with $?"
  results out
  [ "$(modes out)" = "drwxr-x--- -rw-r----- -rw-r----- -rw-r----- " ] || fail "umask 027 gave $(modes out)"
  out_sums=$(cksum out/*)
  listing=$(ls -A)
  # A second round on the results: the new Zan.cfg table is refused as
  # ombl.cfg as it is, and taken behind a head.
  refused "a bare Zan.cfg table as ombl.cfg" 'bare Zan.cfg table' \
    "$@" --pqs out/pqs.img --efs out/efs.img --out again sample/ftbl.bin 3 sample/tarvo.cfg out/Zan.cfg
  second=
  if command -v python3 >/dev/null; then ombl_of out/Zan.cfg ../ombl2.cfg && second=../ombl2.cfg; fi
  "$@" --pqs out/pqs.img --efs out/efs.img --out again sample/ftbl.bin 3 sample/tarvo.cfg $second >/dev/null \
    || fail "the job on its own results exited with $?"
  results again
  [ "$(cksum out/*)" = "$out_sums" ] || fail "the job on its own results changed them"
  # The command --write-sample prints, run as printed, for a folder whose
  # name starts with '-': the same results as the job on the sample.
  "$@" --write-sample -s >../out || fail "--write-sample -s exited with $?"
  (eval "$emulator $(sed -n 2p ../out)" >/dev/null) || fail "the printed command exited with $?: $(sed -n 2p ../out)"
  same_results ./-s/out out
  # On POSIX a backslash is a name character, also at the end.
  mkdir 'b\' && "$@" $images --out 'b\' $job >/dev/null 2>&1 && fail "an output folder 'b\\' that exists was replaced"
  "$@" $images --out 'c\' $job >/dev/null || fail "an output folder 'c\\' exited with $?"
  [ -d 'c\' ] && [ ! -e c ] || fail "an output folder 'c\\' was not made under its own name"
  # A umask that takes the owner's write bit: the folder is still made, in
  # that mode.
  if [ "$as_user" != none ]; then
    rm -rf ../place && mkdir -m 777 ../place
    (umask 0222 && exec $as_user "$@" $images --out ../place/out $job >/dev/null) || fail "umask 0222: exit $?"
    [ "$(modes ../place/out)" = "dr-xr-xr-x -r--r--r-- -r--r--r-- -r--r--r-- " ] \
      || fail "umask 0222 gave $(modes ../place/out)"
    rm -rf ../place
  fi
  rm -rf out again ./-s 'b\' 'c\'
  listing=sample
  untouched "the jobs"
  ;;
refusals)
  mkdir out && listing=$(ls -A)
  refused "an output folder that exists" 'exists' "$@" $images --out out $job
  refused "--write-sample onto a folder that exists" 'exists' "$@" --write-sample out
  rmdir out && listing=$(ls -A)
  long=$(printf '%0300d' 0)
  refused "a folder name too long" 'too long' "$@" $images --out "$long" $job
  deep=$(printf 'x/%.0s' $(seq 2100))
  refused "a folder path too long" 'too long' "$@" $images --out "${deep}out" $job
  refused "a missing parent" 'No such file' "$@" $images --out nowhere/out $job
  refused "a file as the output folder's parent" 'Not a directory' "$@" $images --out sample/ftbl.bin/out $job
  mkdir locked && chmod 555 locked && listing=$(ls -A)
  if [ "$as_user" != none ]; then
    refused "a parent that cannot be written" 'Permission denied' $as_user "$@" $images --out locked/out $job
  fi
  [ -z "$(ls -A locked)" ] || fail "a parent that cannot be written: it holds $(ls -A locked)"
  # One that cannot be searched: whether the folder exists there cannot be
  # told, which is the reason given (no temporary folder is tried).
  chmod 666 locked
  if [ "$as_user" != none ]; then
    refused "a parent that cannot be searched" 'locked/out: Permission denied' $as_user "$@" $images --out locked/out $job
  fi
  rmdir locked && listing=$(ls -A)
  # The first temporary names taken by a file and a dangling link: the run
  # goes on to the next name (exec keeps the shell's process id).
  "$@" $images --out out $job >/dev/null || fail "the job exited with $?"
  sh -c 'touch dorv_example-partial-$$-0 && ln -s nowhere dorv_example-partial-$$-1 && exec "$@"' sh \
    "$@" $images --out taken $job >/dev/null || fail "temporary names taken: exit $?"
  same_results taken out
  rm -rf dorv_example-partial-* out taken
  untouched "temporary names taken"
  mkdir other && cp sample/pqs.img other/efs.img && listing=$(ls -A) || fail "cannot copy the PQS image"
  refused "two images with one file name" 'file name' "$@" --pqs other/efs.img --efs sample/efs.img --out out $job
  cmp -s other/efs.img sample/pqs.img || fail "two images with one file name: an input changed"
  refused "an option given twice" 'twice' "$@" $images --out out --pqs sample/pqs.img $job
  refused "an argument that is no option" 'no such option' "$@" $images -v --out out $job
  refused "a SKU the file table does not name" 'SKU 4' "$@" $images --out out sample/ftbl.bin 4 sample/tarvo.cfg
  # An input larger than the library takes is refused by its size before it
  # is read; one that does not fit in memory is a message, not an abort.
  # Under a memory limit where one can be set (not in a sanitizer build).
  truncate -s 5G ../huge || fail "cannot make a sparse file"
  limit=
  sh -c 'ulimit -v 400000 && exec "$@" --help' sh "$@" >/dev/null 2>&1 && limit="ulimit -v 400000 &&"
  refused "an input larger than 4 GiB" 'larger than the library takes' \
    sh -c "$limit exec \"\$@\"" sh "$@" $images --out out ../huge 3 sample/tarvo.cfg
  rm -f ../huge
  if [ -n "$limit" ]; then
    refused "an input larger than memory" 'not enough memory' \
      sh -c "$limit exec \"\$@\"" sh "$@" $images --out out sample/ftbl.bin 3 /dev/zero
    truncate -s 1G ../big || fail "cannot make a sparse file"
    refused "a file larger than memory" 'not enough memory' \
      sh -c "$limit exec \"\$@\"" sh "$@" $images --out out sample/ftbl.bin 3 ../big
    rm -f ../big
  fi
  ;;
failures)
  # ulimit -f counts blocks of 512 (dash) or 1024 bytes (bash): either way
  # 100 holds Zan.cfg, the first file written, and not the PQS image after it.
  for limit in 0 100; do
    failed "a file-size limit of $limit" 'File too large' \
      sh -c "ulimit -f $limit && exec \"\$@\" >/dev/null" sh "$@" $images --out out $job
  done
  # A standard output whose reader has quit before the job reports.
  rm -f ../pipe && mkfifo ../pipe || fail "cannot make a FIFO"
  failed "a standard output closed by its reader" 'standard output' sh -c \
    'exec 3<>../pipe 4>../pipe 3<&- && exec "$@" >&4 4>&-' sh "$@" $images --out out $job
  : >../empty
  failed "an empty tarvo.cfg" 'start-up failed' "$@" $images --out out sample/ftbl.bin 3 ../empty
  grep -Eq 'key 343 .*mandatory' ../err || fail "an empty tarvo.cfg: the library's report is not on standard error"
  # An EFS image at its last generation with one record slot left: the first
  # termination's commit takes it; the final termination's commit would have
  # to move to the next block-manager block, which the last generation
  # forbids, so the final termination fails and nothing is written.
  if command -v python3 >/dev/null; then
    python3 - sample/efs.img ../last.img <<'EOF'
import sys, zlib
d = bytearray(open(sys.argv[1], 'rb').read())
crc = lambda b: (zlib.crc32(b, 0xFFFFFFFF) ^ 0xFFFFFFFF).to_bytes(4, 'little')
hdr = lambda i: d[i * 4096:i * 4096 + 16]
ok = lambda h: h[12:] == crc(h[:12]) and any(h) and h != b'\xff' * 16
B = next(h[8] for h in map(hdr, range(len(d) // 4096)) if ok(h))
cur = max((i for i in range(B) if ok(hdr(i))), key=lambda i: int.from_bytes(hdr(i)[4:8], "little"))
b = cur * 4096
R = d[b + 9] + d[b + 10] + 12            # one record: V + S + 12 bytes
n = 4079 // R                            # record slots that end by byte 4095
slot = lambda k: slice(b + 16 + k * R, b + 16 + (k + 1) * R)
k = next(k for k in range(1, n) if d[slot(k)] == b'\xff' * R) - 1   # newest record
for j in range(k + 1, n - 1):            # copies of it; only the last slot stays erased
    d[slot(j)] = d[slot(k)]
d[b + 4:b + 8] = b'\xff' * 4             # generation 0xFFFFFFFF: no switch beyond it
d[b + 12:b + 16] = crc(d[b:b + 12])
open(sys.argv[2], 'wb').write(d)
EOF
    failed "a failed final termination" 'failed to terminate' \
      "$@" --pqs sample/pqs.img --efs ../last.img --out out $job
    grep -q 'new Zan.cfg table' ../out || fail "a failed final termination: the first termination failed"
    grep -q 'the library reports key' ../err || fail "a failed final termination: no report of the library's"
  fi
  ;;
stops)
  strace -o /dev/null true 2>/dev/null || { echo "skipped: strace cannot trace here"; exit 77; }
  # Background runs of a shell ignore SIGINT and SIGQUIT; these get them back.
  restore="env --default-signal=INT,QUIT"
  $restore true 2>/dev/null || restore=
  rm -f ../fifo && mkfifo ../fifo || fail "cannot make a FIFO"
  for signal in INT TERM HUP QUIT; do
    case $signal in INT) died=130 ;; TERM) died=143 ;; HUP) died=129 ;; QUIT) died=131 ;; esac
    # While the file table is read from a FIFO no one writes.
    if [ -n "$restore" ] || [ "$signal" = TERM ] || [ "$signal" = HUP ]; then
      $restore "$@" $images --out out ../fifo 3 sample/tarvo.cfg >/dev/null 2>../err &
      run=$!
      wait_temporaries 1 .
      kill -"$signal" $run
      wait $run
      status=$?
      [ $status -eq $died ] || fail "SIG$signal while reading a FIFO: exit $status"
      grep -q "stopped by SIG$signal" ../err || fail "SIG$signal while reading a FIFO: $(cat ../err)"
      untouched "SIG$signal while reading a FIFO"
    fi
    # A file is flushed after it is written: a signal at the second flush
    # comes after Zan.cfg and the PQS image, before the EFS image. The run
    # dies by it (strace tells that from an exit with the same status).
    strace -o ../trace -e trace=fsync -e inject=fsync:signal=SIG$signal:when=2 "$@" $images --out out $job \
      >/dev/null 2>../err
    status=$?
    [ $status -eq $died ] || fail "SIG$signal in the middle of the writes: exit $status"
    grep -q "killed by SIG$signal" ../trace || fail "SIG$signal in the middle of the writes: $(tail -1 ../trace)"
    grep -q "stopped by SIG$signal" ../err || fail "SIG$signal in the middle of the writes: $(cat ../err)"
    untouched "SIG$signal in the middle of the writes"
  done
  # SIGTERM just before the FIFO is opened (at its stat), so not during the
  # open that waits for a writer: the open is interrupted all the same.
  timeout 20 strace -o /dev/null -P ../fifo -e trace=%%stat -e inject=%%stat:signal=SIGTERM:when=1 \
    "$@" $images --out out ../fifo 3 sample/tarvo.cfg >/dev/null 2>../err
  status=$?
  [ $status -eq 143 ] || fail "SIGTERM just before a FIFO is opened: exit $status"
  grep -q "stopped by SIGTERM" ../err || fail "SIGTERM just before a FIFO is opened: $(cat ../err)"
  untouched "SIGTERM just before a FIFO is opened"
  # SIGTERM sent at the rename is held back until it is done: it changes
  # nothing. The folder's entries were flushed before it.
  strace -o ../trace -y -e trace=fsync,rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:signal=SIGTERM:when=1 "$@" $images --out out $job >/dev/null \
    || fail "SIGTERM at the rename: exit $?"
  results out
  first=$(grep -E '/dorv_example-partial-[0-9]+-[0-9]+>\) += 0|rename' ../trace | head -1)
  case $first in
  fsync*) ;;
  *) fail "the folder was not flushed before the rename: $(cat ../trace)" ;;
  esac
  # Its parent, the work folder, is flushed after it, so that the rename
  # reaches the disk.
  sed -n '/rename/,$p' ../trace | grep -F "<$(pwd -P)>)" | grep -q '^fsync' \
    || fail "the work folder was not flushed after the rename: $(cat ../trace)"
  ;;
concurrent)
  # Four runs, each reading its file table from a FIFO of its own: once all
  # four have made their temporary folders, each gets its file table.
  for run in 1 2 3 4; do
    rm -f "../fifo-$run" "../status-$run" && mkfifo "../fifo-$run" || fail "cannot make a FIFO"
    ("$@" $images --out out "../fifo-$run" 3 sample/tarvo.cfg sample/ombl.cfg >/dev/null 2>"../err-$run"
     echo $? >"../status-$run") &
  done
  wait_temporaries 4 .
  for run in 1 2 3 4; do cat sample/ftbl.bin >"../fifo-$run"; done
  wait
  exits=$(cat ../status-* | sort | tr '\n' ' ')
  [ "$exits" = "0 1 1 1 " ] || fail "four runs at once into one folder: exits $exits"
  [ "$(cat ../err-* | grep -c 'appeared while this run was writing')" -eq 3 ] || fail "four runs at once: $(cat ../err-*)"
  "$@" $images --out alone $job >/dev/null || fail "a run alone exited with $?"
  same_results out alone
  rm -rf out alone
  untouched "four runs at once"
  # A folder that appears while a run reads its file table: one holding a
  # file is never replaced; an empty one is not where the file system has
  # the no-replace rename (which python3 tells).
  noreplace=unknown
  command -v python3 >/dev/null && noreplace=$(python3 -c 'import ctypes, os
os.mkdir("../probe-a"); os.mkdir("../probe-b")
rc = ctypes.CDLL(None, use_errno=True).renameat2(-100, b"../probe-a", -100, b"../probe-b", 1)
errno = ctypes.get_errno()
os.rmdir("../probe-b"); os.rmdir("../probe-a")
print("yes" if rc != 0 and errno == 17 else "no")')
  for inside in file nothing; do
    [ $inside = nothing ] && [ "$noreplace" != yes ] && continue
    rm -f ../fifo && mkfifo ../fifo || fail "cannot make a FIFO"
    "$@" $images --out out ../fifo 3 sample/tarvo.cfg sample/ombl.cfg >/dev/null 2>../err &
    run=$!
    wait_temporaries 1 .
    mkdir out && { [ $inside = nothing ] || echo mine >out/file; }
    cat sample/ftbl.bin >../fifo
    wait $run
    status=$?
    [ $status -eq 1 ] || fail "a folder holding $inside that appeared during the run: exit $status"
    grep -q 'appeared while this run was writing' ../err || fail "a folder holding $inside appeared: $(cat ../err)"
    if [ $inside = file ]; then
      [ "$(ls -A out)" = file ] && [ "$(cat out/file)" = mine ] || fail "a folder holding a file was replaced"
    else
      [ -z "$(ls -A out)" ] || fail "an empty folder was replaced"
    fi
    rm -rf out
    untouched "a folder holding $inside that appeared during the run"
  done
  ;;
*)
  fail "no such case: $mode"
  ;;
esac
echo "passed: $mode"
