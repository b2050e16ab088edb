#!/usr/bin/env bash
# Benchmark: what TLS adds to a small transfer, plain against TLS, on loopback.
#
# Measures, each as the median of several runs:
#   - curl downloading a 6-byte file (total time of one curl run),
#   - an lftp mirror of 200 six-byte files (wall time of one lftp run), with
#     lftp's own CA store and with only the server's certificate as its CA
#     file (lftp loads its CA store again for every data connection; the
#     second figure leaves that client cost out),
#   - 200 downloads of a six-byte file in one session with Python's ftplib
#     (the per-transfer cost of PASV, RETR, 150/226 and the data connection).
# Each case runs plain (no TLS) and over TLS (AUTH TLS, PROT P). Latencies,
# not throughput: a loaded machine changes them little.
#
# Without arguments it starts our daemon (build/vantrell, or $VANTRELL) with a
# temporary program folder on a free port. bench/run.sh passes the servers it
# started instead:
#   tls-roundtrip.sh --server NAME,PORT,FOLDER ... [--markdown FILE]
# where FOLDER (remote) holds six.txt and small/ with 200 six-byte files; with
# --markdown the table is written into the "smalltls" section of FILE.
#
# Environment: REPS (runs per figure, default 7), VANTRELL and VANTRELLCTL
# (the binaries, default build/vantrell and build/vantrellctl), CERT (the
# servers' certificate for the CA-file case, when servers are given), KEEP=1
# keeps the temporary folder.
#
# A benchmark, not a test: it is never run by CI and never fails a build.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
REPS=${REPS:-7}
SERVERS=()
MARKDOWN=
while [ $# -gt 0 ]; do
  case $1 in
    --server) SERVERS+=("$2"); shift 2 ;;
    --markdown) MARKDOWN=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for tool in curl lftp python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/vtlsrtt.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ${#SERVERS[@]} -eq 0 ]; then
  VANTRELL=$(realpath "${VANTRELL:-build/vantrell}")
  VANTRELLCTL=$(realpath "${VANTRELLCTL:-build/vantrellctl}")
  mkdir -p "$WORK/home" "$WORK/data/small"
  printf 'hello\n' > "$WORK/data/six.txt"
  for i in $(seq -f '%03g' 0 199); do printf 'hello\n' > "$WORK/data/small/f$i.txt"; done
  OWNPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  CTL=("$VANTRELLCTL" --home "$WORK/home")
  "${CTL[@]}" user add Anonymous --anonymous >/dev/null
  "${CTL[@]}" root add Anonymous data "$WORK/data" D >/dev/null
  "${CTL[@]}" setting set Settings AutoDetectWAN 0
  "${CTL[@]}" setting set Default ListenPort "$OWNPORT"
  "${CTL[@]}" cert create --cn localhost >/dev/null
  "${CTL[@]}" setting set Settings AllowSSL 1
  CERT=$WORK/home/certificates/server.pem
  ( cd "$WORK/home" && VANTRELL_HOME="$WORK/home" exec "$VANTRELL" -Service ) > "$WORK/out" 2>&1 &
  PID=$!
  for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$OWNPORT),1).close()" 2>/dev/null && break
    sleep 0.1
  done
  SERVERS=("vantrell,$OWNPORT,/data")
fi
CERT=${CERT:-}

median() { python3 -c 'import statistics,sys; print("%.4f" % statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
# Runs "$@" REPS times; prints the median and every run (seconds).
measure() {
  local runs=() i
  for i in $(seq "$REPS"); do runs+=("$("$@")"); done
  echo "$(median "${runs[@]}") (runs: ${runs[*]})"
}

curl_once() {
  curl -sk $1 -o /dev/null -w '%{time_total}' "ftp://127.0.0.1:$PORT$FOLDER/six.txt"
}
lftp_once() {
  local tls=$1 ca=$2 out=$WORK/mirror start end
  rm -rf "$out"
  start=$(date +%s.%N)
  lftp -c "set ftp:ssl-allow $tls; set ftp:ssl-force $tls; set ftp:ssl-protect-data $tls;
           set ssl:verify-certificate no; ${ca:+set ssl:ca-file $ca;}
           open -u anonymous,x ftp://127.0.0.1:$PORT; mirror $FOLDER/small $out" >/dev/null
  end=$(date +%s.%N)
  [ "$(ls "$out" | wc -l)" = 200 ] || { echo "lftp mirror incomplete" >&2; exit 1; }
  python3 -c "print('%.4f' % ($end - $start))"
}
retr_once() {
  python3 - "$PORT" "$1" "$FOLDER" <<'EOF'
import ftplib, io, ssl, sys, time
port, tls, folder = int(sys.argv[1]), sys.argv[2] == "tls", sys.argv[3]
if tls:
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    class ReusingFTP_TLS(ftplib.FTP_TLS):
        # Data connections resume the control connection's TLS session, as
        # curl and lftp do: servers that require it (vsftpd's default, ours)
        # refuse a data connection that does not.
        def ntransfercmd(self, cmd, rest=None):
            conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
            if self._prot_p:
                conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            return conn, size
    ftp = ReusingFTP_TLS(context=ctx, timeout=30)
else:
    ftp = ftplib.FTP(timeout=30)
ftp.connect("127.0.0.1", port)
if tls: ftp.auth()
ftp.login("anonymous", "x")
if tls: ftp.prot_p()
ftp.voidcmd("TYPE I")
start = time.perf_counter()
for _ in range(200):
    sink = io.BytesIO()
    ftp.retrbinary(f"RETR {folder}/six.txt", sink.write)
    assert sink.getvalue() == b"hello\n"
print("%.4f" % (time.perf_counter() - start))
ftp.quit()
EOF
}

TABLE=$WORK/table
{
  echo "| server | case | plain, s | TLS, s | TLS - plain | TLS / plain |"
  echo "| --- | --- | ---: | ---: | ---: | ---: |"
} > "$TABLE"
cat "$TABLE"
row() {
  local name=$1 plain=$2 tls=$3
  python3 - "$SNAME" "$name" "$plain" "$tls" <<'EOF' | tee -a "$TABLE"
import sys
server, name, p, t = sys.argv[1], sys.argv[2], float(sys.argv[3].split()[0]), float(sys.argv[4].split()[0])
print(f"| {server} | {name} | {p:.4f} | {t:.4f} | {1000*(t-p):+.1f} ms | {t/p:.2f} |")
EOF
  DETAILS+="- $SNAME, $name: plain $plain; TLS $tls"$'\n'
}
DETAILS=
for s in "${SERVERS[@]}"; do
  IFS=, read -r SNAME PORT FOLDER <<< "$s"
  FOLDER=${FOLDER%/}
  [[ -z "$FOLDER" || "$FOLDER" == /* ]] || FOLDER=/$FOLDER
  row "curl, one 6-byte file" "$(measure curl_once "")" "$(measure curl_once --ssl-reqd)"
  row "lftp mirror, 200 files" "$(measure lftp_once no "")" "$(measure lftp_once yes "")"
  if [ -n "$CERT" ]; then
    row "lftp mirror, 200 files, server cert as CA file" "$(measure lftp_once no "$CERT")" "$(measure lftp_once yes "$CERT")"
  fi
  row "ftplib, 200 x RETR in one session" "$(measure retr_once plain)" "$(measure retr_once tls)"
done
echo
echo "Medians of $REPS runs; every run:"
echo
printf '%s' "$DETAILS"
if [ -n "$MARKDOWN" ]; then
  {
    echo "## Small transfers, plain and TLS, every server"
    echo
    echo "Measured by \`bench/tls-roundtrip.sh\` (from \`bench/run.sh\`) on $(date -u '+%Y-%m-%d %H:%M UTC'),"
    echo "load average $(cut -d' ' -f1-3 /proc/loadavg); $(curl --version | head -1 | cut -d' ' -f1-2),"
    echo "lftp $(lftp --version | head -1 | grep -o '[0-9][0-9.]*' | head -1), Python $(python3 -c 'import platform; print(platform.python_version())') ftplib."
    echo "Medians of $REPS runs, every run below. Goals for ours: curl over TLS at most"
    echo "10 ms over plain, the lftp mirror over TLS within 2 x plain."
    echo
    cat "$TABLE"
    echo
    echo "Every run (seconds):"
    echo
    printf '%s' "$DETAILS"
  } | python3 "$SRC/bench/sections.py" "$MARKDOWN" smalltls
fi
