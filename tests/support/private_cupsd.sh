# A private CUPS scheduler for the tests: its own configuration, spool and logs in a
# temporary directory, listening on a free loopback port, with two queues: TALVENTEST, a text
# printer whose device is the file $OUT (plain text through the CUPS text-to-text filter, in
# UTF-8), and TALVENPDF, a page printer whose device is the file $OUT_PDF (plain text through
# the CUPS text-to-PDF filter, the PDF passed through as it is). Finished jobs stay in the
# history, so their outcome can be read. add_text_queue NAME DEVICE [ENCODING] adds another
# text printer.
# Source it, then call start_private_cupsd; it sets TMP, SERVER, CUPS_SERVER (exported), OUT,
# OUT_PDF and CUPSD_PID, and stops the scheduler and removes $TMP on exit. It calls skip (exit 77)
# where a private scheduler cannot run here, and fail on errors; the caller defines both.

CUPSD_PID=""
cleanup_private_cupsd() {
  if [ -n "$CUPSD_PID" ] && kill -0 "$CUPSD_PID" 2>/dev/null; then
    kill "$CUPSD_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$CUPSD_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$CUPSD_PID" 2>/dev/null
  fi
  [ -n "${TMP:-}" ] && rm -rf "$TMP"
}

start_private_cupsd() {
CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)
LPADMIN=$(command -v lpadmin || echo /usr/sbin/lpadmin)
[ -x "$CUPSD" ] || skip "cupsd is not installed (Debian package cups)"
[ -x "$LPADMIN" ] || skip "lpadmin is not installed (Debian package cups-client)"
command -v lp >/dev/null || skip "lp is not installed (Debian package cups-client)"
command -v lpstat >/dev/null || skip "lpstat is not installed (Debian package cups-client)"
[ "$(id -u)" -eq 0 ] || skip "a private cupsd must run as root"
[ -x /usr/lib/cups/filter/texttotext ] || skip "the CUPS text filter texttotext is missing (Debian package cups-filters)"
[ -x /usr/lib/cups/filter/texttopdf ] || skip "the CUPS text filter texttopdf is missing (Debian package cups-filters)"

TMP=$(mktemp -d /tmp/talven-cups.XXXXXX) || skip "no temporary directory"
trap cleanup_private_cupsd EXIT

mkdir -p "$TMP/spool/tmp" "$TMP/cache" "$TMP/state/certs" "$TMP/log" "$TMP/ppd" "$TMP/out"
# The filters run as the lp user: they must reach the spool and the output directory.
chmod 755 "$TMP"
chmod 1777 "$TMP/spool/tmp" "$TMP/out"
chmod 755 "$TMP/spool" "$TMP/cache" "$TMP/state" "$TMP/log" "$TMP/ppd"

cat > "$TMP/cupsd.conf.in" <<CONF
Listen @SERVER@
ServerName 127.0.0.1
ServerAlias *
LogLevel debug
WebInterface No
Browsing No
BrowseLocalProtocols none
DefaultAuthType None
DefaultEncryption Never
JobRetryLimit 0
PreserveJobHistory Yes
PreserveJobFiles No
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
# device file, so the page breaks can be read back. The encoding line is filled in per queue.
cat > "$TMP/ppd/text.ppd.in" <<'PPD'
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
@ENCODING@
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
# A page printer that takes PDF: the text-to-PDF filter makes the pages and the PDF goes into
# the device file unchanged, so its sheets can be counted.
sed -e 's/^@ENCODING@$//' -e 's/^\*cupsFilter:.*/*cupsFilter: "application\/vnd.cups-pdf 0 -"/' \
    -e 's/Text printer/PDF printer/' -e 's/TEXT.PPD/PDF.PPD/' "$TMP/ppd/text.ppd.in" > "$TMP/ppd/pdf.ppd"

# On a free loopback port. Another program may take the port between the choice and the
# scheduler's start, and a loaded machine may take a while to start it: a scheduler that ends
# is started again on another port, and one that lives is given up to 60 s to answer.
up=""
for _ in 1 2 3 4 5; do
  PORT=""
  for _ in $(seq 50); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then PORT=$p; break; fi
  done
  [ -n "$PORT" ] || skip "no free port found"
  SERVER="127.0.0.1:$PORT"
  export CUPS_SERVER="$SERVER"
  sed "s/@SERVER@/$SERVER/" "$TMP/cupsd.conf.in" > "$TMP/cupsd.conf"
  "$CUPSD" -f -c "$TMP/cupsd.conf" -s "$TMP/cups-files.conf" >"$TMP/log/cupsd.out" 2>&1 &
  CUPSD_PID=$!
  for _ in $(seq 600); do
    kill -0 "$CUPSD_PID" 2>/dev/null || break
    if lpstat -r 2>/dev/null | grep -q "is running"; then up=1; break; fi
    sleep 0.1
  done
  [ -n "$up" ] && break
  kill -9 "$CUPSD_PID" 2>/dev/null
  wait "$CUPSD_PID" 2>/dev/null
done
if [ -z "$up" ]; then
  cat "$TMP/log/cupsd.out"
  skip "the private cupsd did not start"
fi

OUT="$TMP/out/out.prn"
OUT_PDF="$TMP/out/out.pdf"
add_text_queue TALVENTEST "$OUT" UTF-8
"$LPADMIN" -h "$SERVER" -p TALVENPDF -E -v "file://$OUT_PDF" -P "$TMP/ppd/pdf.ppd" \
  || fail "lpadmin could not add the queue TALVENPDF"
}

# add_text_queue NAME DEVICE-FILE [ENCODING]: a text printer; without ENCODING the filter's
# default (ASCII).
add_text_queue() {
  local enc=""
  [ -n "${3:-}" ] && enc="*DefaultPrinterEncoding: $3"
  sed "s/^@ENCODING@\$/$enc/" "$TMP/ppd/text.ppd.in" > "$TMP/ppd/$1.ppd"
  "$LPADMIN" -h "$SERVER" -p "$1" -E -v "file://$2" -P "$TMP/ppd/$1.ppd" \
    || fail "lpadmin could not add the queue $1"
}
