#!/bin/sh
# The zib program itself: a failed library start, and Ctrl+C while it waits for a device.
# Usage: zib_program_test.sh <zib> <source dir>
set -u
built=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# The build puts the configuration beside the program, where it looks first: the cases that
# bring their own configuration in the current directory run a copy that stands alone.
mkdir "$work/bare"
cp "$built" "$work/bare/zib"
zib=$work/bare/zib

# Waits until the program (pid $1) printed its waiting line into $2, then ends it with SIGINT;
# it must end at once with "Cancelled." and 255.
cancel_waiting() {
  tries=0
  until grep -q '^Waiting for device connect\.\.\.$' "$2" 2>/dev/null; do
    kill -0 "$1" 2>/dev/null || fail "$3: the program ended before it waited: $(cat "$2")"
    tries=$((tries + 1))
    [ "$tries" -le 2400 ] || { kill -9 "$1"; fail "$3: no waiting line within 120 s"; }
    sleep 0.05
  done
  kill -INT "$1"
  wait "$1"
  rc=$?
  [ "$rc" -eq 255 ] || fail "$3: exit status $rc"
  grep -q '^Cancelled\.$' "$2" || fail "$3: no Cancelled. line"
}

# 1. No "Devices.xml" (nor the other configuration files) in the current directory: the library
# start fails, the message goes to standard error and the exit status is -1 (255).
mkdir "$work/empty"
(cd "$work/empty" && "$zib" >out.txt 2>err.txt)
rc=$?
[ "$rc" -eq 255 ] || fail "missing Devices.xml: exit status $rc"
grep -q '^Error: Vermila failed to initialize: ' "$work/empty/err.txt" || fail "missing Devices.xml: no error line"
[ ! -e "$work/empty/dump.dat" ] || fail "dump.dat written after a failed start"

# 2. A NETWORK entry whose address nobody serves: the program waits for a device; SIGINT ends
# it with "Cancelled." and 255, at once (the discovery thread is stopped and joined).
mkdir "$work/net"
cp "$src/config/ServiceAdapter.xml" "$work/net/"
cat >"$work/net/Devices.xml" <<'XML'
<devices>
  <device name="Net Watch" type="NspEndDevice" model="TCP">
    <port type="NETWORK"><match><type>network</type></match>
      <options><tcpaddress>127.0.0.1</tcpaddress><tcpport>1</tcpport></options></port>
    <host type="NspHost"><match><device>SimWatch</device></match></host>
    <protocols><protocol type="SerialFrame"/><protocol type="NSP"/></protocols>
  </device>
</devices>
XML
(cd "$work/net" && exec "$zib" >out.txt 2>err.txt) &
pid=$!
# SIGINT is caught from the waiting line on; a loaded machine may take long to get there.
tries=0
until grep -q '^Waiting for device connect\.\.\.$' "$work/net/out.txt" 2>/dev/null; do
  kill -0 "$pid" 2>/dev/null || fail "Ctrl+C: the program ended before it waited"
  tries=$((tries + 1))
  [ "$tries" -le 2400 ] || { kill -9 "$pid"; fail "Ctrl+C: no waiting line within 120 s"; }
  sleep 0.05
done
start=$(date +%s)
kill -INT "$pid"
(sleep 30; kill -9 "$pid" 2>/dev/null) &
watchdog=$!
wait "$pid"
rc=$?
end=$(date +%s)
kill "$watchdog" 2>/dev/null
[ "$rc" -eq 255 ] || fail "Ctrl+C: exit status $rc"
grep -q '^Cancelled\.$' "$work/net/out.txt" || fail "Ctrl+C: no Cancelled. line"
[ $((end - start)) -le 4 ] || fail "Ctrl+C: took $((end - start)) s to end"
[ ! -e "$work/net/dump.dat" ] || fail "dump.dat written after Ctrl+C"

# 3. The program as built starts from any directory: its configuration lies beside it.
mkdir "$work/fresh"
(cd "$work/fresh" && exec "$built" >out.txt 2>err.txt) &
cancel_waiting $! "$work/fresh/out.txt" "built program"
[ ! -s "$work/fresh/err.txt" ] || fail "built program: $(cat "$work/fresh/err.txt")"

# 4. Started through PATH (argv[0] holds no directory), it still finds the configuration
# beside its executable, not in the current directory.
mkdir "$work/path" "$work/elsewhere"
cp "$built" "$src/config/Devices.xml" "$src/config/ServiceAdapter.xml" "$src/config/VermilaSettings.xml" \
  "$work/path/"
(cd "$work/elsewhere" && PATH="$work/path:$PATH" exec zib >out.txt 2>err.txt) &
cancel_waiting $! "$work/elsewhere/out.txt" "through PATH"
[ ! -s "$work/elsewhere/err.txt" ] || fail "through PATH: $(cat "$work/elsewhere/err.txt")"
echo "ok"
