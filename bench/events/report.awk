# The tables of bench/events/run from its raw figures, one run a line:
#   key variant round wallMs jvmWallMs jvmCpuMs collectorCpuMs calls events traceBytes status wallNs cpuNs
# key is a workload, or threads/N for the threads workload.

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0) return ""
  for (i = 2; i <= n; i++) {
    t = v[i] + 0
    for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  return n % 2 ? v[(n + 1) / 2] + 0 : (v[n / 2] + v[n / 2 + 1]) / 2
}
function range(list,    n, v, i, lo, hi) {
  n = split(list, v, " ")
  lo = hi = v[1] + 0
  for (i = 2; i <= n; i++) { if (v[i] + 0 < lo) lo = v[i] + 0; if (v[i] + 0 > hi) hi = v[i] + 0 }
  return lo == hi ? sprintf("%d", lo) : sprintf("%d-%d", lo, hi)
}
function add(k, field, x) { col[k, field] = col[k, field] (col[k, field] == "" ? "" : " ") x }
function m(k, field) { return median(col[k, field]) }
function f0(x) { return x == "" ? "" : sprintf("%.0f", x) }
function f1(x) { return x == "" ? "" : sprintf("%.1f", x) }
function f2(x) { return x == "" ? "" : sprintf("%.2f", x) }
function thousands(x,    s, r) {
  s = sprintf("%.0f", x); r = ""
  while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) }
  return s r
}
function target(what, x, limit, met) {
  printf "| %s | %s | %s | %s |\n", what, x == "" ? "" : x, limit,
    x == "" ? "not measured" : (met ? "yes" : "**no**")
}
# All CPU of a variant: the traced JVM and, for zev, its collector.
function allcpu(k) { return m(k, "jvmcpu") + m(k, "collcpu") }

{
  key = $1; v = $2
  if (!(key in seenkey)) { seenkey[key] = 1; keys[++nk] = key }
  k = key SUBSEP v
  if (!(k in seen)) { seen[k] = 1; unordered[key, ++nv[key]] = v }
  if ($11 != 0) { failed[k]++; next }
  add(k, "wall", $4); add(k, "jvmwall", $5); add(k, "jvmcpu", $6); add(k, "collcpu", $7)
  add(k, "calls", $8); add(k, "events", $9); add(k, "bytes", $10)
  add(k, "wallns", $12); add(k, "cpuns", $13)
}

END {
  # Variants in a fixed order (the rounds rotate it): none, Flight Recorder, then zev's.
  split("none jfr-off jfr-trace zev-calls zev-values", order, " ")
  for (i = 1; i <= nk; i++) {
    key = keys[i]; c = 0
    for (o = 1; o <= 5; o++)
      for (j = 1; j <= nv[key]; j++) if (unordered[key, j] == order[o]) vars[key, ++c] = order[o]
    for (j = 1; j <= nv[key]; j++) {
      v = unordered[key, j]
      if (v !~ /^(none|jfr-off|jfr-trace|zev-calls|zev-values)$/) vars[key, ++c] = v
    }
  }
  # The collector's CPU when its JVM traces nothing (start-up, the class cache, the summary):
  # the ingest rate net of it is the event path's own.
  idle = (("idle" SUBSEP "zev-calls") in seen) ? m("idle" SUBSEP "zev-calls", "collcpu") : ""
  for (i = 1; i <= nk; i++) {
    key = keys[i]
    if (key ~ /^threads\// || key == "idle") continue
    none = key SUBSEP "none"
    printf "### %s\n\n", key
    print "| variant | wall (ms) | JVM wall (ms) | JVM CPU (ms) | collector CPU (ms) | calls seen | events | ns per call over none, wall | ns per call over none, all CPU | trace bytes per event | trace bytes per call | ingest (M events/s per collector core) | ingest net of an idle collector |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (j = 1; j <= nv[key]; j++) {
      v = vars[key, j]; k = key SUBSEP v
      if (col[k, "wall"] == "") { printf "| %s | all %d runs failed | | | | | | | | | | |\n", v, failed[k]; continue }
      calls = m(k, "calls"); events = m(k, "events"); bytes = m(k, "bytes")
      nswall = nscpu = perevent = percall = ingest = ""
      if (v != "none" && calls > 0 && col[none, "wall"] != "") {
        nswall = f0((m(k, "wall") - m(none, "wall")) * 1e6 / calls)
        nscpu = f0((allcpu(k) - m(none, "jvmcpu")) * 1e6 / calls)
      }
      if (events > 0) perevent = f1(bytes / events)
      if (calls > 0 && bytes > 0) percall = f1(bytes / calls)
      net = ""
      if (m(k, "collcpu") > 0 && events > 0) ingest = f2(events / (m(k, "collcpu") / 1e3) / 1e6)
      if (idle != "" && m(k, "collcpu") > idle && events > 0) net = f2(events / ((m(k, "collcpu") - idle) / 1e3) / 1e6)
      printf "| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", v,
        failed[k] ? sprintf(" (%d failed)", failed[k]) : "",
        f0(m(k, "wall")), f0(m(k, "jvmwall")), f0(m(k, "jvmcpu")),
        v ~ /^zev/ ? f0(m(k, "collcpu")) : "",
        v == "none" || v == "jfr-off" ? "" : thousands(calls) (index(range(col[k, "calls"]), "-") ? " (" range(col[k, "calls"]) ")" : ""),
        (events > 0 ? thousands(events) : ""), nswall, nscpu, perevent, percall, ingest, net
    }
    print ""
  }
  if (idle != "") {
    printf "The collector of a zev run whose JVM makes no traced call (idle) takes %s ms of CPU: its\n", f0(idle)
    print "JVM's start-up, the class cache and the summary. The last column takes it away."
    print ""
  }

  # The threads workload: each thread's own timing of its loop, median over threads, then over rounds.
  nt = 0
  for (i = 1; i <= nk; i++) if (keys[i] ~ /^threads\//) tkeys[++nt] = keys[i]
  if (nt > 0) {
    zv = ""
    for (j = 1; j <= nv[tkeys[1]]; j++) if (vars[tkeys[1], j] ~ /^zev/) zv = vars[tkeys[1], j]
    print "### threads"
    print ""
    print "Each thread times its own loop of calls (wall clock and its own CPU time), the median over"
    print "the threads, then over the rounds. Over none: the traced figure minus the untraced one."
    print ""
    printf "| threads | none, wall ns/call | jfr-trace, wall ns/call | jfr-trace over none | %s, wall ns/call | %s, CPU ns/call | %s over none, wall | %s over none, CPU | %s over none, CPU, / 1 thread | calls seen by %s / made |\n", zv, zv, zv, zv, zv, zv
    print "|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= nt; i++) {
      key = tkeys[i]; n = substr(key, 9)
      none = key SUBSEP "none"; jfr = key SUBSEP "jfr-trace"; z = key SUBSEP zv
      zover = (col[z, "cpuns"] != "" && col[none, "cpuns"] != "") ? m(z, "cpuns") - m(none, "cpuns") : ""
      if (i == 1) zover1 = zover
      per1 = (zover != "" && zover1 > 0) ? f2(zover / zover1) : ""
      if (per1 != "") lastper1 = per1
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s |\n", n,
        f1(m(none, "wallns")), f1(m(jfr, "wallns")),
        col[jfr, "wallns"] != "" ? f1(m(jfr, "wallns") - m(none, "wallns")) : "",
        f1(m(z, "wallns")), f1(m(z, "cpuns")),
        col[z, "wallns"] != "" ? f1(m(z, "wallns") - m(none, "wallns")) : "", f1(zover), per1,
        col[z, "calls"] != "" ? thousands(m(z, "calls")) : "", col[none, "calls"] != "" ? thousands(m(none, "calls")) : ""
    }
    print ""
  }

  print "### Targets of the event path"
  print ""
  print "| target | measured | limit | met |"
  print "|---|---|---|---|"
  for (i = 1; i <= nk; i++) {
    key = keys[i]
    if (key ~ /^threads\// || key == "idle") continue
    jfr = key SUBSEP "jfr-trace"; zc = key SUBSEP "zev-calls"; zvals = key SUBSEP "zev-values"
    have = col[jfr, "wall"] != "" && col[zc, "wall"] != ""
    r = have ? m(zc, "wall") / m(jfr, "wall") : ""
    target(key ": zev-calls wall / jfr-trace wall", r == "" ? "" : sprintf("%.2f", r), "<= 1", r != "" && r <= 1)
    r = have ? allcpu(zc) / allcpu(jfr) : ""
    target(key ": zev-calls CPU (JVM + collector) / jfr-trace CPU", r == "" ? "" : sprintf("%.2f", r), "<= 1", r != "" && r <= 1)
    target(key ": calls seen, zev-calls / jfr-trace", have ? thousands(m(zc, "calls")) " / " thousands(m(jfr, "calls")) : "",
      "equal", have && m(zc, "calls") == m(jfr, "calls"))
    r = (col[zvals, "wall"] != "" && col[zc, "wall"] != "") ? m(zvals, "wall") / m(zc, "wall") : ""
    target(key ": zev-values wall / zev-calls wall", r == "" ? "" : sprintf("%.2f", r), "<= 2", r != "" && r <= 2)
    r = (m(zc, "collcpu") > 0) ? m(zc, "events") / (m(zc, "collcpu") / 1e3) / 1e6 : ""
    target(key ": zev-calls ingest (M events/s per collector core)", r == "" ? "" : sprintf("%.2f", r), ">= 5", r != "" && r >= 5)
    r = (idle != "" && m(zc, "collcpu") > idle) ? m(zc, "events") / ((m(zc, "collcpu") - idle) / 1e3) / 1e6 : ""
    target(key ": zev-calls ingest net of an idle collector (M events/s per core)", r == "" ? "" : sprintf("%.2f", r), ">= 5", r != "" && r >= 5)
  }
  if (nt > 0)
    target("threads: " zv " per-call CPU over none, " substr(tkeys[nt], 9) " threads / 1 thread (flat read as within 1.25x)",
      lastper1, "<= 1.25", lastper1 != "" && lastper1 <= 1.25)
}
