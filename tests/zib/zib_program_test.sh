#!/bin/sh
# The zib program itself: a failed library start, and Ctrl+C while it waits for a device.
# Usage: zib_program_test.sh <zib> <source dir>
set -u
zib=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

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
start=$(date +%s)
(cd "$work/net" && timeout --preserve-status -k 10 -s INT 2 "$zib" >out.txt 2>err.txt)
rc=$?
end=$(date +%s)
[ "$rc" -eq 255 ] || fail "Ctrl+C: exit status $rc"
grep -q '^Cancelled\.$' "$work/net/out.txt" || fail "Ctrl+C: no Cancelled. line"
grep -q '^Waiting for device connect\.\.\.$' "$work/net/out.txt" || fail "Ctrl+C: no waiting line"
[ $((end - start)) -le 6 ] || fail "Ctrl+C: took $((end - start)) s to end"
[ ! -e "$work/net/dump.dat" ] || fail "dump.dat written after Ctrl+C"
echo "ok"
