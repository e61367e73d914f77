# The clients' rows of the benchmark: for each client, the time from a stand-in helper's write
# of a line to the app's callback, median and p99, beside that ecosystem's bare line reader of
# the same helper in the same run; and a start (spawn to the first line told) beside a bare
# spawn that reads the first line. Prints table rows as bench/run does, through its row().
#   source bench/clients/rows.bash; clients_bench ROW_FUNCTION BUILD_DIR     (as bench/run does)
# The Swift program is built under BUILD_DIR/swift.
# Each latency job runs EVENTS levels, one at a time, in five rounds taken in turn with its
# floor, so that a slow stretch of the machine weighs on both; the median and p99 are of all
# the events of a job.
clients_bench() {
  local here scratch events=2000 swift_bench='' build=$2
  here=$(dirname "${BASH_SOURCE[0]}")
  scratch=$(mktemp -d)
  # The Swift program, optimised as an app's release build is; none when Swift is missing.
  local swift
  swift=$(command -v swift || echo /opt/swift/usr/bin/swift)
  if [ -x "$swift" ] && "$swift" build -c release --package-path "$here/../.." \
    --scratch-path "$build/swift" --product FnKeyMonitorBench >/dev/null 2>&1; then
    swift_bench="$build/swift/release/FnKeyMonitorBench"
  fi
  mkfifo "$scratch/ack"
  # $0 is the stand-in's own path, when it runs.
  # shellcheck disable=SC2016
  printf '#!/bin/sh\nexec python3 %s %s %s "$0.written"\n' "$here/pinging-helper.py" "$events" \
    "$scratch/ack" >"$scratch/pinging"
  printf '#!/bin/sh\necho MONITORING_STARTED\nexec sleep 30\n' >"$scratch/starts"
  chmod +x "$scratch/pinging" "$scratch/starts"
  # latencies LANGUAGE MODE: appends each event's ns to $scratch/LANGUAGE-MODE.
  # app LANGUAGE: sets `app` to the command of LANGUAGE's program; false when it cannot run.
  app() {
    case $1 in
      python) app=(python3 "$here/python-app.py") ;;
      node) app=(node "$here/node-app.js") ;;
      swift) app=("$swift_bench") ;;
    esac
    command -v "${app[0]}" >/dev/null
  }
  latencies() {
    local app
    app "$1" || return 0
    "${app[@]}" "$2" "$scratch/pinging" "$scratch/ack" "$scratch/heard" || return 0
    paste "$scratch/pinging.written" "$scratch/heard" | awk 'NF == 2 {print $2 - $1}' \
      >>"$scratch/$1-$2"
  }
  for _ in 1 2 3 4 5; do
    for language in python node swift; do
      latencies "$language" client
      latencies "$language" bare
    done
    latencies swift bare-handler
  done
  local app
  # The Swift program has no start rows yet.
  for language in python node; do
    app "$language" || continue
    "${app[@]}" start-client "$scratch/starts" >"$scratch/$language-start-client" || true
    "${app[@]}" start-bare "$scratch/starts" >"$scratch/$language-start-bare" || true
  done
  # us FILE QUANTILE: the quantile of a file's ns figures, in us; n/a when there are none.
  us() {
    [ -s "$1" ] || { echo n/a; return; }
    sort -n "$1" | awk -v q="$2" '{v[NR] = $1} END {i = int(NR * q); if (i < 1) i = 1;
      printf "%.0f", v[i] / 1000}'
  }
  local name goal
  for language in python node swift; do
    name=$language
    goal="ratio <= 1.5"
    [ "$language" = swift ] && goal="ratio <= 1.3"
    [ "$language" = python ] && goal="ratio <= 1.3"
    [ "$language" = python ] && name="Python, asyncio; floor: the loop's add_reader and os.read on the pipe"
    [ "$language" = node ] && name="Node; floor: readline over the child's stdout"
    [ "$language" = swift ] && name="Swift, run's loop, release build; floor: a read source on the main queue handing each line to a main-actor loop"
    "$1" "client: helper's write to the app's callback, median us ($name)" \
      "$(us "$scratch/$language-client" 0.5)" "$(us "$scratch/$language-bare" 0.5)" "$goal"
    "$1" "client: helper's write to the app's callback, p99 us ($name)" \
      "$(us "$scratch/$language-client" 0.99)" "$(us "$scratch/$language-bare" 0.99)" "$goal"
    if [ "$language" = swift ]; then
      # What handing each event to a loop costs at all: the same read source, the clock noted
      # in its handler.
      "$1" "client: helper's write to the app's callback, median us (Swift, run's loop; floor: the read source's handler itself)" \
        "$(us "$scratch/swift-client" 0.5)" "$(us "$scratch/swift-bare-handler" 0.5)" "report"
      continue
    fi
    "$1" "client: start to started, median us (${name%%;*}; floor: a bare spawn that reads the first line)" \
      "$(us "$scratch/$language-start-client" 0.5)" "$(us "$scratch/$language-start-bare" 0.5)" "report"
  done
  rm -rf "$scratch"
}
