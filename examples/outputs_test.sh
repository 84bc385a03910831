#!/bin/sh
# What the example does to the files it is given, on the sample set it writes
# with --write-sample.
#
#   outputs_test.sh write-fail <work folder> <command that runs the example>
#       an output that cannot be written whole (a file-size limit cuts the PQS
#       image, with SIGXFSZ ignored and with its default action; the new
#       Zan.cfg goes to a missing folder or onto a folder): non-zero exit,
#       every file as it was, no file left behind; then a job that can write
#       replaces the images (keeping their permissions) and the next job
#       mounts them again.
#   outputs_test.sh unknown-sku <work folder> <command that runs the example>
#       a SKU that the file table does not name, or an option the program
#       does not know: non-zero exit, nothing written, with or without images.
#   outputs_test.sh same-file <work folder> <command that runs the example>
#       an output that is the same file as an input or as another output,
#       however spelt (./, .., a symbolic link, a hard link): non-zero exit,
#       every file as it was.
#   outputs_test.sh odd-targets <work folder> <command that runs the example>
#       a name as long as the folder takes; a dangling symbolic link (the file
#       it names is made, the link kept); a loop of links (refused).
#   outputs_test.sh put-back <work folder> <command that runs the example>
#       the last output cannot replace its file (efs.img is a mount point, in
#       a mount namespace of its own): the files replaced before it are put
#       back. Exits 77 (skipped) where no mount namespace can be made.
set -u
mode=$1 dir=$2
shift 2
fail() { echo "FAIL: $*"; exit 1; }

rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || fail "no work folder $dir"
"$@" --write-sample sample >/dev/null || fail "--write-sample exited with $?"
cd sample || fail "--write-sample made no folder"
for f in ftbl.bin tarvo.cfg ombl.cfg pqs.img efs.img; do
  [ -s "$f" ] || fail "--write-sample wrote no $f"
done
mkdir ../before && cp -p ./* ../before/ || fail "cannot keep a copy of the sample"
listing=$(ls -a)

# Every file of the sample folder as --write-sample left it, and no other.
unchanged() {  # <what was run>
  [ "$(ls -a)" = "$listing" ] || fail "$1: the folder now holds $(ls -a | tr '\n' ' ')"
  for f in ../before/*; do
    cmp -s "$f" "${f##*/}" || fail "$1: ${f##*/} changed"
  done
}

case $mode in
write-fail)
  # ulimit -f counts blocks of 512 (dash) or 1024 bytes (bash): either way
  # the 262,144-byte PQS image does not fit and the 49,152-byte EFS image does.
  (trap '' XFSZ; ulimit -f 100 && exec "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg) \
    >/dev/null 2>&1 && fail "a PQS image cut by the file-size limit: exit 0"
  unchanged "a PQS image cut by the file-size limit"
  # The same with the limit's signal left to its default action.
  (ulimit -f 100 && exec "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg) >/dev/null 2>&1
  status=$?
  [ $status -ne 0 ] || fail "a PQS image cut by the file-size limit (SIGXFSZ not ignored): exit 0"
  [ $status -lt 128 ] || fail "the file-size limit killed the example (exit $status)"
  unchanged "a PQS image cut by the file-size limit (SIGXFSZ not ignored)"
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg missing/Zan.cfg >/dev/null 2>&1 \
    && fail "a new Zan.cfg in a missing folder: exit 0"
  unchanged "a new Zan.cfg in a missing folder"
  mkdir folder && listing=$(ls -a)
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg folder >/dev/null 2>&1 \
    && fail "a folder as the new Zan.cfg: exit 0"
  unchanged "a folder as the new Zan.cfg"

  chmod 640 pqs.img
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg >/dev/null || fail "the job exited with $?"
  cmp -s pqs.img ../before/pqs.img && fail "the job left pqs.img as it was"
  [ -s Zan.cfg ] || fail "the job wrote no Zan.cfg"
  [ "$(ls -l pqs.img | cut -c1-10)" = "-rw-r-----" ] || fail "pqs.img lost its permissions: $(ls -l pqs.img)"
  [ "$(ls -a | wc -l)" -eq $(($(printf '%s\n' "$listing" | wc -l) + 1)) ] || fail "the job left $(ls -a | tr '\n' ' ')"
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg >/dev/null || fail "the next job exited with $?"
  ;;
unknown-sku)
  echo precious >Zan.cfg
  cp -p Zan.cfg ../before/ && listing=$(ls -a)
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 4 tarvo.cfg ombl.cfg Zan.cfg >/dev/null 2>&1 \
    && fail "SKU 4 with images: exit 0"
  unchanged "SKU 4 with images"
  "$@" ftbl.bin 4 tarvo.cfg ombl.cfg >/dev/null 2>&1 && fail "SKU 4: exit 0"
  unchanged "SKU 4"
  # Refused by its name, not taken for the file table with the SKU after it.
  said=$("$@" --verbose --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg 2>&1 >/dev/null)
  [ $? -eq 2 ] || fail "an unknown option: not refused as a usage error"
  case $said in *--verbose*) ;; *) fail "an unknown option: the refusal does not name it: $said" ;; esac
  unchanged "an unknown option"
  ;;
same-file)
  ln -s pqs.img pqs-link.img && ln ombl.cfg ombl-hard.cfg || fail "cannot make links"
  listing=$(ls -a)
  for out in pqs.img ./efs.img ../sample/tarvo.cfg ftbl.bin ombl.cfg pqs-link.img ombl-hard.cfg; do
    "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg "$out" >/dev/null 2>&1 \
      && fail "$out as the new Zan.cfg: exit 0"
    unchanged "$out as the new Zan.cfg"
  done
  "$@" --pqs pqs.img --efs pqs-link.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg >/dev/null 2>&1 \
    && fail "a link to the PQS image as the EFS image: exit 0"
  unchanged "a link to the PQS image as the EFS image"
  "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl-hard.cfg ombl.cfg >/dev/null 2>&1 \
    && fail "the new Zan.cfg onto a hard link of the ombl.cfg: exit 0"
  unchanged "the new Zan.cfg onto a hard link of the ombl.cfg"
  ;;
odd-targets)
  "$@" ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg >/dev/null || fail "the job exited with $?"
  # The longest name the folder takes (a temporary named after it with a
  # suffix would be too long).
  max=$(getconf NAME_MAX . 2>/dev/null) || max=255
  long=$(printf "%0${max}d" 0 | tr 0 z)
  "$@" ftbl.bin 3 tarvo.cfg ombl.cfg "$long" >/dev/null || fail "a $max-character name: exit $?"
  cmp -s "$long" Zan.cfg || fail "a $max-character name: not the new Zan.cfg"
  mkdir made && ln -s made/Zan.cfg dangling.cfg || fail "cannot make a dangling link"
  "$@" ftbl.bin 3 tarvo.cfg ombl.cfg dangling.cfg >/dev/null || fail "a dangling link: exit $?"
  [ -L dangling.cfg ] || fail "the dangling link was replaced"
  cmp -s made/Zan.cfg Zan.cfg || fail "a dangling link: the file it names is not the new Zan.cfg"
  [ "$(ls -A made)" = Zan.cfg ] || fail "a dangling link: made/ holds $(ls -A made | tr '\n' ' ')"
  ln -s loop-b loop-a && ln -s loop-a loop-b || fail "cannot make a loop of links"
  listing=$(ls -a)
  "$@" ftbl.bin 3 tarvo.cfg ombl.cfg loop-a >/dev/null 2>&1 && fail "a loop of links: exit 0"
  unchanged "a loop of links"
  ;;
put-back)
  if unshare -m true 2>/dev/null; then
    namespace="unshare -m"
  elif unshare -rm true 2>/dev/null; then
    namespace="unshare -rm"
  else
    echo "skipped: no mount namespace"
    exit 77
  fi
  cp efs.img ../efs-mounted.img || fail "cannot copy efs.img"
  # The outputs go out in the order Zan.cfg, pqs.img, efs.img: the first is
  # made new, then with an old file to put back.
  for zan in new old; do
    [ $zan = old ] && echo precious >Zan.cfg && cp -p Zan.cfg ../before/ && listing=$(ls -a)
    $namespace sh -c 'mount --bind ../efs-mounted.img efs.img || exit 77
      exec "$@" --pqs pqs.img --efs efs.img ftbl.bin 3 tarvo.cfg ombl.cfg Zan.cfg' sh "$@" >/dev/null 2>&1
    status=$?
    [ $status -eq 77 ] && echo "skipped: no bind mount" && exit 77
    [ $status -ne 0 ] || fail "efs.img a mount point ($zan Zan.cfg): exit 0"
    unchanged "efs.img a mount point ($zan Zan.cfg)"
  done
  ;;
*)
  fail "no such case: $mode"
  ;;
esac
echo "passed: $mode"
