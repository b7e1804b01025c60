#!/usr/bin/env bash
# Side-by-side benchmark of Vornel against socat, stunnel and haproxy on 127.0.0.1.
#
# Builds Vornel and the load tool (build-bench/), makes RSA-2048 and ECDSA P-256
# certificates in a temporary folder, starts one backend and every contender against it,
# then measures bulk throughput, connection rate, ping-pong round trips and idle cost,
# contender after contender inside each round (the order rotates from round to round), so
# that drift of the machine hits all of them alike. Prints one table of medians and ratios.
#
# Usage: bench/run.sh [--quick] [--rounds N] [--only PHASES] [--base-port P] [--keep]
#   --quick      smaller sizes, shorter windows, idle with 500 connections only (under 2
#                minutes once built; the full run takes about 8 to 9 minutes on 2 cores)
#   --rounds N   rounds of the throughput, rate and ping-pong phases (default 5, quick 3)
#   --only P,..  run only these phases of idle, bulk, rate, pingpong (for working on one)
#   --base-port  first of the ~50 loopback ports used (default 21000)
#   --keep       keep the temporary folder (configs, logs, raw results)
# The peers come from scripts/install-deps.sh (`make bench` runs it first).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
rounds=""
base=21000
keep=0
only=idle,bulk,rate,pingpong
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --rounds) rounds=$2; shift ;;
    --base-port) base=$2; shift ;;
    --keep) keep=1 ;;
    --only) only=$2; shift ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$quick" = 1 ]; then
  rounds=${rounds:-3}
  plain_bytes=$((256 << 20)); tls_bytes=$((64 << 20))
  rate_seconds=0.4; pingpong_seconds=0.3
  idle_counts="500"; idle_modes="in"; idle_settle=0.5; idle_window=1; idle_bulk=262144
else
  rounds=${rounds:-5}
  plain_bytes=$((2 << 30)); tls_bytes=$((384 << 20))
  rate_seconds=1.0; pingpong_seconds=0.6
  idle_counts="500 2000"; idle_modes="plain in"; idle_settle=1; idle_window=3; idle_bulk=262144
fi

for tool in cmake socat stunnel4 haproxy openssl ss setsid timeout taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (run scripts/install-deps.sh)" >&2; exit 1; }
done

# ---------------------------------------------------------------- build
build=$root/build-bench
echo "== building Vornel and vornel-bench in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNEL_BUILD_BENCH=ON \
  -DVORNEL_BUILD_UI=OFF >/dev/null
cmake --build "$build" --target vornel vornel-bench -j 2 >/dev/null
vornel=$build/src/vornel
vb=$build/bench/vornel-bench

# ---------------------------------------------------------------- scratch space and clean-up
work=$(mktemp -d /tmp/vornel-bench.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM -- "-$p" 2>/dev/null || kill -TERM "$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]}"; do kill -KILL -- "-$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a server in its own process group (so its forked children go with it).
# start NAME LOGFILE COMMAND...; sets $started to its pid.
start() {
  local name=$1 log=$2
  shift 2
  setsid "$@" >>"$log" 2>&1 </dev/null &
  started=$!
  pids+=("$started")
}

wait_listening() {  # wait_listening PORT...
  local p i
  for p in "$@"; do
    for i in $(seq 1 100); do
      ss -Hltn "sport = :$p" | grep -q . && break
      [ "$i" = 100 ] && { echo "run.sh: nothing listens on port $p" >&2; exit 1; }
      sleep 0.1
    done
  done
}

# ---------------------------------------------------------------- certificates
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa.key" -out "$work/rsa.crt" \
  -days 2 -subj /CN=vornel-bench-rsa 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$work/ec.key" -out "$work/ec.crt" -days 2 -subj /CN=vornel-bench-ec 2>/dev/null
cat "$work/rsa.crt" "$work/rsa.key" >"$work/rsa.pem"
cat "$work/ec.crt" "$work/ec.key" >"$work/ec.pem"

# ---------------------------------------------------------------- ports
# Backend: base+0 plain, base+1 TLS with the RSA certificate, base+2 TLS with the EC one.
# Contender k (1 vornel, 2 socat, 3 stunnel, 4 haproxy): base + 10k + mode index.
contenders=(vornel socat stunnel haproxy)
modes=(plain in.rsa out.rsa both.rsa in.ec out.ec both.ec)
back_plain=$base; back_rsa=$((base + 1)); back_ec=$((base + 2))
port_of() {  # port_of CONTENDER MODE
  local k i
  case "$1" in vornel) k=1 ;; socat) k=2 ;; stunnel) k=3 ;; haproxy) k=4 ;; esac
  for i in "${!modes[@]}"; do [ "${modes[$i]}" = "$2" ] && { echo $((base + 10 * k + i)); return; }; done
}
serves() {  # serves CONTENDER MODE: stunnel has no plain-to-plain and no TLS-to-TLS service
  [ "$1" != stunnel ] || [[ "$2" == in.* || "$2" == out.* ]]
}
backend_of() {  # backend port of a mode
  case "$1" in plain|in.*) echo $back_plain ;; *.rsa) echo $back_rsa ;; *.ec) echo $back_ec ;; esac
}
for p in $back_plain $back_rsa $back_ec; do
  ! ss -Hltn "sport = :$p" | grep -q . || { echo "run.sh: port $p is busy (--base-port)" >&2; exit 1; }
done
for c in "${contenders[@]}"; do
  for m in "${modes[@]}"; do
    p=$(port_of "$c" "$m")
    ! ss -Hltn "sport = :$p" | grep -q . || { echo "run.sh: port $p is busy (--base-port)" >&2; exit 1; }
  done
done

# ---------------------------------------------------------------- backend
start backend "$work/backend.log" "$vb" backend --plain $back_plain --tls "$back_rsa:$work/rsa.pem" \
  --tls "$back_ec:$work/ec.pem" --threads 2 --max-seconds 1500
wait_listening $back_plain $back_rsa $back_ec

# ---------------------------------------------------------------- contenders
# Each writer takes services as MODE:PORT (backend and TLS follow from the mode).
sslin_of() { case "$1" in in.*|both.*) echo 1 ;; *) echo 0 ;; esac; }
sslout_of() { case "$1" in out.*|both.*) echo 1 ;; *) echo 0 ;; esac; }
pem_of() { case "$1" in *.ec) echo "$work/ec.pem" ;; *) echo "$work/rsa.pem" ;; esac; }

# Vornel: the certificate is one for the whole process, so one process per certificate.
start_vornel() {  # start_vornel NAME PEM MODE:PORT...
  local name=$1 pem=$2 n=0 s m p
  shift 2
  {
    echo "[main]"; echo "certfile=$pem"; echo "count=$#"
    for s in "$@"; do
      m=${s%%:*}; p=${s#*:}
      echo "[Service-$n]"; echo "label=$m"; echo "enabled=1"; echo "type=0"
      echo "inhost=127.0.0.1"; echo "inport=$p"
      echo "outhost=127.0.0.1"; echo "outport=$(backend_of "$m")"
      echo "sslin=$(sslin_of "$m")"; echo "sslout=$(sslout_of "$m")"
      n=$((n + 1))
    done
  } >"$work/$name.ini"
  start "$name" "$work/$name.log" "$vornel" --headless --config "$work/$name.ini"
}

# socat: one process per listener, forking one child per connection.
start_socat() {  # start_socat NAME MODE:PORT
  local name=$1 m=${2%%:*} p=${2#*:} listen connect
  if [ "$(sslin_of "$m")" = 1 ]; then
    listen="OPENSSL-LISTEN:$p,bind=127.0.0.1,reuseaddr,fork,nodelay,cert=$(pem_of "$m"),verify=0"
  else
    listen="TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr,fork,nodelay"
  fi
  if [ "$(sslout_of "$m")" = 1 ]; then
    connect="OPENSSL:127.0.0.1:$(backend_of "$m"),verify=0,nodelay"
  else
    connect="TCP:127.0.0.1:$(backend_of "$m"),nodelay"
  fi
  start "$name" "$work/$name.log" socat "$listen" "$connect"
}

start_stunnel() {  # start_stunnel NAME MODE:PORT...
  local name=$1 s m
  shift
  {
    echo "foreground = yes"; echo "pid = $work/$name.pid"; echo "syslog = no"
    for s in "$@"; do
      m=${s%%:*}
      echo "[$m]"; echo "accept = 127.0.0.1:${s#*:}"; echo "connect = 127.0.0.1:$(backend_of "$m")"
      if [ "$(sslin_of "$m")" = 1 ]; then echo "cert = $(pem_of "$m")"; else echo "client = yes"; fi
    done
  } >"$work/$name.conf"
  start "$name" "$work/$name.log" stunnel4 "$work/$name.conf"
}

start_haproxy() {  # start_haproxy NAME MODE:PORT...
  local name=$1 s m p
  shift
  {
    echo "global"; echo "  nbthread 2"; echo "  maxconn 8000"
    echo "defaults"; echo "  mode tcp"; echo "  maxconn 8000"
    echo "  timeout connect 5s"; echo "  timeout client 1h"; echo "  timeout server 1h"
    for s in "$@"; do
      m=${s%%:*}; p=${s#*:}
      echo "listen $m"
      if [ "$(sslin_of "$m")" = 1 ]; then echo "  bind 127.0.0.1:$p ssl crt $(pem_of "$m")"; else echo "  bind 127.0.0.1:$p"; fi
      if [ "$(sslout_of "$m")" = 1 ]; then
        echo "  server s1 127.0.0.1:$(backend_of "$m") ssl verify none"
      else
        echo "  server s1 127.0.0.1:$(backend_of "$m")"
      fi
    done
  } >"$work/$name.cfg"
  start "$name" "$work/$name.log" haproxy -db -f "$work/$name.cfg"
}

# A fresh contender that serves one mode on PORT; for the idle phase.
start_one() {  # start_one CONTENDER MODE PORT
  case "$1" in
    vornel) start_vornel idle_vornel "$(pem_of "$2")" "$2:$3" ;;
    socat) start_socat idle_socat "$2:$3" ;;
    stunnel) start_stunnel idle_stunnel "$2:$3" ;;
    haproxy) start_haproxy idle_haproxy "$2:$3" ;;
  esac
  wait_listening "$3"
}
stop() {  # stop PID NAME: ends a contender and everything it forked
  kill -TERM -- "-$1" 2>/dev/null || true
  local i status=0
  for i in $(seq 1 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$1" 2>/dev/null || true
  { wait "$1"; } 2>/dev/null || status=$?
  # 143 is the SIGTERM asked for; anything else is worth a line.
  [ "$status" = 0 ] || [ "$status" = 143 ] || echo "   note: $2 ended with status $status when stopped" >&2
}

# ---------------------------------------------------------------- start everything
svc() {  # svc CONTENDER MODE...: MODE:PORT for each mode the contender serves
  local c=$1 m
  shift
  for m in "$@"; do serves "$c" "$m" && echo "$m:$(port_of "$c" "$m")"; done
}
start_vornel vornel_rsa "$work/rsa.pem" $(svc vornel plain in.rsa out.rsa both.rsa)
start_vornel vornel_ec "$work/ec.pem" $(svc vornel in.ec out.ec both.ec)
for m in "${modes[@]}"; do start_socat "socat_${m/./_}" "$m:$(port_of socat "$m")"; done
start_stunnel stunnel $(svc stunnel "${modes[@]}")
start_haproxy haproxy $(svc haproxy "${modes[@]}")
for c in "${contenders[@]}"; do
  for m in "${modes[@]}"; do
    if serves "$c" "$m"; then wait_listening "$(port_of "$c" "$m")"; fi
  done
done
idle_port=$((base + 50))
! ss -Hltn "sport = :$idle_port" | grep -q . || { echo "run.sh: port $idle_port is busy (--base-port)" >&2; exit 1; }

# ---------------------------------------------------------------- measuring
results=$work/results.tsv
: >"$results"
record() {  # record ROUND TEST UNIT BETTER CONTENDER VALUE
  printf 'R%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$results"
}
field() {  # field NAME TEXT: value of NAME=... in a result line
  sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"
}
# Contenders for a mode, rotated by the round number.
order() {  # order ROUND MODE
  local list=() c i n
  for c in "${contenders[@]}"; do serves "$c" "$2" && list+=("$c"); done
  n=${#list[@]}
  for ((i = 0; i < n; i++)); do echo "${list[$(((i + $1) % n))]}"; done
}
want() { [[ ",$only," == *",$1,"* ]]; }
tls_flag() { case "$1" in in.*|both.*) echo --tls ;; esac; }
run_tool() {  # run_tool ARGS...: one bounded measurement; prints its result line
  run_tool_on "0-$(($(nproc) - 1))" "$@"
}
run_tool_on() {  # run_tool_on CPUS ARGS...: the same, on the given CPUs only
  local cpus=$1 out
  shift
  if ! out=$(timeout 120 taskset -c "$cpus" "$vb" "$@" 2>&1); then
    echo "run.sh: failed: vornel-bench $* -> $out" >&2
    return 1
  fi
  echo "$out"
}
pin_all() {  # pin_all CPUS: every thread of every server (new threads and forks inherit it)
  local p
  for p in "${pids[@]}"; do taskset -a -p -c "$1" "$p" >/dev/null 2>&1 || true; done
}
# Other processes that use a CPU now (sampled between measurements, when the benchmark
# itself is idle): numbers taken while others compile are noise, so the report says so.
others_busy() {
  local mine=" ${pids[*]} $$ "
  top -b -n 2 -d 0.5 -w 200 2>/dev/null | awk -v mine="$mine" '
    /^top -/ { pass++ }
    pass == 2 && $1 ~ /^[0-9]+$/ && $9 + 0 >= 10 && index(mine, " " $1 " ") == 0 { out = out $12 "(" int($9) "%) " }
    END { print (out == "" ? "none" : out) }'
}
truncate_logs() {  # the contenders append; a truncated file keeps the disk small
  local f
  for f in "$work"/*.log; do : >"$f"; done
}

started_at=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Idle: each contender freshly started with the one service measured, so that its RSS
# per connection is (resident size holding N connections - resident size at start) / N.
busy_log=$work/busy.txt
echo "idle: $(others_busy)" >"$busy_log"
echo "== idle: ${idle_counts// /, } held connections (${idle_modes// /, })"
want idle || idle_counts=""
for n in $idle_counts; do
  for m in $idle_modes; do
    [ "$m" = in ] && mode=in.rsa || mode=plain
    for c in $(order 0 "$mode"); do
      start_one "$c" "$mode" "$idle_port"
      pid=$started
      sleep 0.3
      out=$(run_tool idle --port "$idle_port" $(tls_flag "$mode") --conns "$n" --pid "$pid" \
        --settle "$idle_settle" --window "$idle_window" --bulk "$idle_bulk") || { stop "$pid" "$c"; continue; }
      stop "$pid" "$c"
      per=$(awk -v h="$(field rss_held_kib "$out")" -v f="$(field rss_before_kib "$out")" -v n="$n" \
        'BEGIN { printf "%.1f", (h - f) / n }')
      record 1 "idle.$m.$n.rss" "KiB/conn" - "$c" "$per"
      after=$(field rss_after_bulk_kib "$out")
      if [ -n "$after" ] && [ "$after" -ge 0 ] 2>/dev/null; then
        record 1 "idle.$m.$n.rssbulk" "KiB/conn" - "$c" \
          "$(awk -v h="$after" -v f="$(field rss_before_kib "$out")" -v n="$n" \
            'BEGIN { printf "%.1f", (h - f) / n }')"
      fi
      record 1 "idle.$m.$n.cpu" "% of a core" - "$c" "$(field cpu_pct "$out")"
      echo "   $c $m $n: $out"
    done
  done
done
echo "   idle phase took $(($(date +%s) - started_at))s"
truncate_logs

for r in $(seq 1 "$rounds"); do
  busy=$(others_busy)
  echo "R$r: $busy" >>"$busy_log"
  echo "== round $r of $rounds (other processes on the CPUs: $busy)"
  want bulk &&
  for m in plain in.rsa out.rsa both.rsa; do
    t=${m%.rsa}
    [ "$m" = plain ] && bytes=$plain_bytes || bytes=$tls_bytes
    for dir in up down; do
      for c in $(order "$r" "$m"); do
        out=$(run_tool bulk --port "$(port_of "$c" "$m")" $(tls_flag "$m") --dir $dir --bytes $bytes) || continue
        record "$r" "bulk.$t.$dir" "MiB/s" + "$c" "$(field mib_s "$out")"
        if [ "$r" = 1 ] && [ "$dir" = up ] && [ "$m" != plain ]; then
          printf 'tls\tbulk.%s\t%s\t%s\t%s\n' "$t" "$c" "$(field client_tls "$out")" \
            "$(field backend_tls "$out")" >>"$results"
        fi
      done
    done
  done
  want rate &&
  for m in "${modes[@]}"; do
    for c in $(order "$r" "$m"); do
      out=$(run_tool rate --port "$(port_of "$c" "$m")" $(tls_flag "$m") --clients 16 \
        --seconds $rate_seconds) || continue
      record "$r" "rate.$m" "conn/s" + "$c" "$(field conn_s "$out")"
      errors=$(field errors "$out")
      [ "$errors" = 0 ] || echo "   note: rate.$m $c: $errors failed connections" >&2
    done
  done
  # Ping-pong with every process on one CPU: a round trip then costs the path's own work.
  # Unpinned, a hop whose thread sleeps on the other (idle) virtual CPU costs a cross-CPU
  # wake-up, and the scheduler's placement alone moves the result by a factor of five.
  want pingpong && pin_all 0 &&
  for m in plain in.rsa out.rsa both.rsa; do
    for c in $(order "$r" "$m"); do
      out=$(run_tool_on 0 pingpong --port "$(port_of "$c" "$m")" $(tls_flag "$m") \
        --seconds $pingpong_seconds) || continue
      record "$r" "pingpong.${m%.rsa}" "round trips/s" + "$c" "$(field rt_s "$out")"
    done
  done
  pin_all "0-$(($(nproc) - 1))"
  truncate_logs
  echo "   round $r done at $(($(date +%s) - started_at))s"
done

elapsed=$(($(date +%s) - started_at))
# The last full run, the last quick run and the last partial (--only) run are kept apart.
kind=$([ "$quick" = 1 ] && echo "-quick" || true)
[ "$only" = idle,bulk,rate,pingpong ] || kind=-partial
report=$build/bench-last$kind.txt
{
  echo "Vornel side-by-side benchmark, $(date -u '+%Y-%m-%d %H:%M UTC')$([ "$quick" = 1 ] && echo ', --quick')"
  echo "machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1), $(uname -sr)," \
    "$(awk '/MemTotal/ { printf "%.0f GiB RAM", $2 / 1048576 }' /proc/meminfo)"
  echo "load average (1, 5, 15 min): start $load_start, end $(cut -d' ' -f1-3 /proc/loadavg); measuring took ${elapsed}s"
  echo "other processes using a CPU at the start of each round: $(paste -sd';' "$busy_log" | sed 's/;/; /g')"
  echo "vornel:  $("$vornel" --version) ($(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$root" diff --quiet 2>/dev/null || echo '+local changes'))"
  echo "socat:   $(socat -V 2>/dev/null | sed -n 's/^socat version \([^ ]*\).*/\1/p')"
  echo "stunnel: $(stunnel4 -version 2>&1 | sed -n 's/^stunnel \([^ ]*\) .*/\1/p' | head -1)"
  echo "haproxy: $(haproxy -v 2>/dev/null | sed -n 's/^HAProxy version \([^ ]*\) .*/\1/p'), nbthread 2, mode tcp"
  echo "openssl: $(openssl version)"
  echo "sizes: plain bulk $((plain_bytes >> 20)) MiB, TLS bulk $((tls_bytes >> 20)) MiB per transfer;" \
    "rate ${rate_seconds}s x 16 clients; ping-pong ${pingpong_seconds}s; idle window ${idle_window}s"
  echo
  "$vb" report "$results"
} | tee "$report"
cp "$results" "$build/bench-last$kind-results.tsv"
echo "(also in $report; raw results in $build/bench-last$kind-results.tsv)"
