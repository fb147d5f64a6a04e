#!/bin/sh
# zib against the simulated watches (nsp_sim): the README's run command end to end, and
# Ctrl+C during a transfer and while discovery talks to a silent watch.
# Usage: zib_sim_test.sh <zib> <nsp_sim> <source dir>
set -u
zib=$1
sim=$2
src=$3
work=$(mktemp -d)
simpid=
cleanup() { [ -n "$simpid" ] && kill "$simpid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# 1. scripts/try-zib with the simulated file-system watch (a FAT image built with mkfs.fat and
# mcopy): the watch is found, both event logs are stored in the data directory below the build
# folder given, and its EEPROM lands in dump.dat.
for tool in mkfs.fat mmd mcopy; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is missing (dosfstools, mtools)"; exit 77; }
done
ZIB=$zib NSP_SIM=$sim sh "$src/scripts/try-zib" "$work" >"$work/try.txt" 2>&1 || fail "try-zib: $(cat "$work/try.txt")"
! grep -qF 'Loading event logs...Failed' "$work/try.txt" || fail "try-zib: $(cat "$work/try.txt")"
for line in 'Waiting for device connect...' 'Loading event logs...' 'Reading 131072 bytes from device' \
  "Device found: 'Talvo', serial: 'SIMTALVO000001'" 'Event logs saved in the data directory: 2' \
  "dump.dat (131072 bytes) equals the simulated watch's EEPROM."; do
  grep -qF "$line" "$work/try.txt" || fail "try-zib: no line '$line': $(cat "$work/try.txt")"
done
data=$work/try-zib/data
[ -f "$data/library.xml" ] || fail "try-zib: no library in the data directory"
for log in event-SIMTALVO000001-LOG0001-2026-12-01T07_30_00.tml event-SIMTALVO000001-LOG0002-2026-12-02T18_05_10.tml; do
  [ -f "$data/$log" ] || fail "try-zib: $log not stored: $(ls "$data")"
  grep -q 'SIMTALVO000001' "$data/$log" || fail "try-zib: $log holds no serial number"
done
[ "$(grep -c '<Log>' "$data/library.xml")" -eq 2 ] || fail "try-zib: library.xml: $(cat "$data/library.xml")"
rm -rf "$work/try-zib"

# The same with the simulated watch of the watch platform: no event logs, the EEPROM in dump.dat.
TRY_ZIB_DEVICE=Mivor ZIB=$zib NSP_SIM=$sim sh "$src/scripts/try-zib" "$work" >"$work/try.txt" 2>&1 ||
  fail "try-zib Mivor: $(cat "$work/try.txt")"
for line in 'Waiting for device connect...' 'Loading event logs...' 'Reading 65536 bytes from device' \
  "dump.dat (65536 bytes) equals the simulated watch's EEPROM."; do
  grep -qF "$line" "$work/try.txt" || fail "try-zib Mivor: no line '$line': $(cat "$work/try.txt")"
done
[ -f "$work/try-zib/data/library.xml" ] || fail "try-zib Mivor: no library in the data directory"

# Starts the simulator with extra options, writes the configuration for it into $work/$1 and
# starts zib there in the background (pid in $zibpid).
start() {
  dir=$work/$1
  shift
  mkdir -p "$dir"
  "$sim" --port 0 --watch --name Mivor "$@" >"$dir/sim.txt" 2>&1 &
  simpid=$!
  tries=0
  until port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/sim.txt") && [ -n "$port" ]; do
    tries=$((tries + 1))
    [ "$tries" -le 600 ] || fail "$dir: the simulator did not start"
    sleep 0.1
  done
  sed "s|<tcpport>7074</tcpport>|<tcpport>$port</tcpport>|" "$src/config/simulator/Devices.xml" >"$dir/Devices.xml"
  cp "$src/config/ServiceAdapter.xml" "$src/config/VermilaSettings.xml" "$dir/"
  ln -s "$zib" "$dir/zib"
  (cd "$dir" && exec ./zib >out.txt 2>err.txt) &
  zibpid=$!
}

# Waits for a line in $1/out.txt, sends SIGINT, and expects the end within 5 s with "Cancelled."
# and 255.
interrupt_after() {
  tries=0
  until grep -qF "$2" "$1/out.txt" 2>/dev/null; do
    kill -0 "$zibpid" 2>/dev/null || fail "$1: zib ended before '$2': $(cat "$1/out.txt")"
    tries=$((tries + 1))
    [ "$tries" -le 2400 ] || { kill -9 "$zibpid"; fail "$1: no '$2' within 120 s"; }
    sleep 0.05
  done
  sleep 0.3
  begin=$(date +%s)
  kill -INT "$zibpid"
  (sleep 60; kill -9 "$zibpid" 2>/dev/null) &
  watchdog=$!
  wait "$zibpid"
  rc=$?
  end=$(date +%s)
  kill "$watchdog" 2>/dev/null
  [ "$rc" -eq 255 ] || fail "$1: exit status $rc"
  grep -q '^Cancelled\.$' "$1/out.txt" || fail "$1: no Cancelled. line: $(cat "$1/out.txt")"
  [ $((end - begin)) -le 5 ] || fail "$1: took $((end - begin)) s to end"
  kill "$simpid" 2>/dev/null
  wait "$simpid" 2>/dev/null
  simpid=
}

# 2. Ctrl+C while the EEPROM is read (every chunk answered 100 ms late): no dump.dat and no
# temporary file of it remain.
start transfer --fault-script 'id=6 delay=100 times=0'
interrupt_after "$work/transfer" "Reading 65536 bytes from device"
ls "$work/transfer" | grep -q '^dump\.dat' && fail "transfer: $(ls "$work/transfer" | grep dump) left behind"

# 3. Ctrl+C while discovery waits for the watch's answers (its configuration query is never
# answered): the process ends at once, it does not wait out the query's time-outs.
start silent --fault-script 'id=18 drop times=0'
interrupt_after "$work/silent" "Waiting for device connect..."
echo "ok"
