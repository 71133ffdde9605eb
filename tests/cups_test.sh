#!/usr/bin/env bash
# Prints a small report through the NPRINT stand-in on a private CUPS scheduler whose one
# queue writes into a file, and checks that the text and its page break arrive; an unknown
# queue and a scheduler that is gone must give clear failures. Usage: cups_test.sh <build-dir>
# Exit 77 (skipped) where a private scheduler cannot be started here.
set -u
BUILD=$(cd "${1:?build directory}" && pwd)
NPRINT="$BUILD/tools/NPRINT"
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${TMP:-}" ] && [ -f "$TMP/log/error_log" ] && tail -n 30 "$TMP/log/error_log"; exit 1; }

[ -x "$NPRINT" ] || fail "NPRINT stand-in not built: $NPRINT"
CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)
LPADMIN=$(command -v lpadmin || echo /usr/sbin/lpadmin)
[ -x "$CUPSD" ] || skip "cupsd is not installed (Debian package cups)"
[ -x "$LPADMIN" ] || skip "lpadmin is not installed (Debian package cups-client)"
command -v lp >/dev/null || skip "lp is not installed (Debian package cups-client)"
command -v lpstat >/dev/null || skip "lpstat is not installed (Debian package cups-client)"
[ "$(id -u)" -eq 0 ] || skip "a private cupsd must run as root"
[ -x /usr/lib/cups/filter/texttotext ] || skip "the CUPS text filter texttotext is missing (Debian package cups-filters)"

TMP=$(mktemp -d /tmp/talven-cups.XXXXXX) || skip "no temporary directory"
CUPSD_PID=""
cleanup() {
  if [ -n "$CUPSD_PID" ] && kill -0 "$CUPSD_PID" 2>/dev/null; then
    kill "$CUPSD_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$CUPSD_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$CUPSD_PID" 2>/dev/null
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# A free loopback port.
PORT=""
for _ in $(seq 50); do
  p=$(( 20000 + RANDOM % 40000 ))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
done
[ -n "$PORT" ] || skip "no free port found"
SERVER="127.0.0.1:$PORT"

mkdir -p "$TMP/spool/tmp" "$TMP/cache" "$TMP/state/certs" "$TMP/log" "$TMP/ppd" "$TMP/out"
# The filters run as the lp user: they must reach the spool and the output directory.
chmod 755 "$TMP"
chmod 1777 "$TMP/spool/tmp" "$TMP/out"
chmod 755 "$TMP/spool" "$TMP/cache" "$TMP/state" "$TMP/log" "$TMP/ppd"

cat > "$TMP/cupsd.conf" <<CONF
Listen $SERVER
ServerName 127.0.0.1
ServerAlias *
LogLevel debug
WebInterface No
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
DefaultEncryption Never
JobRetryLimit 0
PreserveJobHistory No
<Location />
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Location /admin>
  Order allow,deny
  Allow 127.0.0.1
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF

cat > "$TMP/cups-files.conf" <<CONF
FileDevice Yes
ServerRoot $TMP
RequestRoot $TMP/spool
TempDir $TMP/spool/tmp
CacheDir $TMP/cache
StateDir $TMP/state
ErrorLog $TMP/log/error_log
AccessLog $TMP/log/access_log
PageLog $TMP/log/page_log
User lp
Group lp
SystemGroup root
CONF

# A text-only printer: plain text goes through the CUPS text filter and straight into the
# device file, so the page breaks can be read back.
cat > "$TMP/ppd/text.ppd" <<'PPD'
*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "TEXT.PPD"
*Manufacturer: "Test"
*Product: "(Text printer)"
*ModelName: "Text printer"
*ShortNickName: "Text printer"
*NickName: "Text printer"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*cupsVersion: 2.4
*cupsManualCopies: True
*cupsFilter: "text/plain 0 texttotext"
*OpenUI *PageSize/Page Size: PickOne
*DefaultPageSize: A4
*PageSize A4/A4: ""
*CloseUI: *PageSize
*DefaultPageRegion: A4
*PageRegion A4/A4: ""
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
PPD

"$CUPSD" -f -c "$TMP/cupsd.conf" -s "$TMP/cups-files.conf" >"$TMP/log/cupsd.out" 2>&1 &
CUPSD_PID=$!
export CUPS_SERVER="$SERVER"
up=""
for _ in $(seq 100); do
  kill -0 "$CUPSD_PID" 2>/dev/null || break
  if lpstat -r 2>/dev/null | grep -q "is running"; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  cat "$TMP/log/cupsd.out"
  skip "the private cupsd did not start"
fi

OUT="$TMP/out/out.prn"
"$LPADMIN" -h "$SERVER" -p TALVENTEST -E -v "file://$OUT" -P "$TMP/ppd/text.ppd" \
  || fail "lpadmin could not add the queue"

cd "$TMP" || fail "cd"
printf 'LAN Disk Audit Report\r\nFIRST PAGE LINE\r\n\f\r\nSECOND PAGE LINE\r\n\f\r\n' > MONTHLY.QRY
said=$("$NPRINT" MONTHLY.QRY q=TALVENTEST 2>&1); rc=$?
[ $rc -eq 0 ] || fail "NPRINT on TALVENTEST gave $rc: $said"
echo "$said" | grep -Eq '^Queued MONTHLY.QRY on TALVENTEST as job TALVENTEST-[0-9]+$' \
  || fail "NPRINT did not name the job: $said"

# Wait (bounded) for the job to reach the device file.
for _ in $(seq 300); do
  [ -s "$OUT" ] && ! lpstat -o TALVENTEST 2>/dev/null | grep -q . && break
  sleep 0.1
done
[ -s "$OUT" ] || fail "the job did not reach the device file within 30 s"
grep -aq 'FIRST PAGE LINE' "$OUT" || fail "first page text missing"
grep -aq 'SECOND PAGE LINE' "$OUT" || fail "second page text missing"
# The page break: a form feed after the first page's text and before the second's.
between=$(sed -n '/FIRST PAGE LINE/,/SECOND PAGE LINE/p' "$OUT" | tr -cd '\f' | wc -c)
[ "$between" -ge 1 ] || { od -c "$OUT" | head -40; fail "no page break between the two pages"; }

said=$("$NPRINT" MONTHLY.QRY Q=NOSUCHQUEUE 2>&1); rc=$?
[ $rc -ne 0 ] || fail "an unknown queue gave exit status 0"
echo "$said" | grep -q 'print queue NOSUCHQUEUE is unknown' || fail "unclear message for an unknown queue: $said"

said=$("$NPRINT" NOFILE.QRY Q=TALVENTEST 2>&1); rc=$?
[ $rc -ne 0 ] || fail "a missing file gave exit status 0"
echo "$said" | grep -q 'NOFILE.QRY: file not found' || fail "unclear message for a missing file: $said"

# With the scheduler gone no print service answers.
kill "$CUPSD_PID"; wait "$CUPSD_PID" 2>/dev/null; CUPSD_PID=""
said=$("$NPRINT" MONTHLY.QRY Q=TALVENTEST 2>&1); rc=$?
[ $rc -ne 0 ] || fail "printing without a scheduler gave exit status 0"
echo "$said" | grep -q 'no print service answers' || fail "unclear message without a scheduler: $said"

echo "PASSED"
exit 0
