# Turns the raw figures of bench/whole/run ("jdk workload variant round ms rssKiB status cpuMs", one
# run a line) into Markdown tables. Side files: counts ("jdk workload early live": classes the
# floor's hook saw), seen ("jdk workload mode registered requested": the collector's view of
# the last round), versions ("jdk version text").

function sortn(a, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
}
function quantile(key, field, q,    a, n, i, pos, lo) {
  n = count[key]
  if (n == 0) return ""
  for (i = 1; i <= n; i++) a[i] = values[key, field, i]
  sortn(a, n)
  pos = 1 + (n - 1) * q
  lo = int(pos)
  if (lo >= n) return a[n]
  return a[lo] + (pos - lo) * (a[lo + 1] - a[lo])
}
function med(key, field) { return quantile(key, field, 0.5) }
function has(key) { return count[key] > 0 }
function ratio(a, b) { return (a == "" || b == "" || b == 0) ? "" : sprintf("%.3f", a / b) }
function mib(kib) { return kib == "" ? "" : sprintf("%.1f", kib / 1024) }
function fail(key) { return failed[key] ? " (FAILED " failed[key] "x)" : "" }
function modeOf(variant) {
  if (variant == "zev-register") return "register"
  if (variant == "zev-capture") return "capture"
  if (variant == "zev-cold") return "instrument-cold"
  if (variant == "zev-warm") return "instrument-warm"
  if (variant == "javaagent") return "javaagent"
  return ""
}
function target(what, workload, jdk, measured, limit, met, paired) {
  printf "| %s | %s | %s | %s | %s | %s |\n", what, workload, measured, paired, limit, \
    measured == "" ? "not measured" : (met ? "yes" : "**no**")
}
# a's wall clock divided by b's in the same round, for every round that ran both, sorted into
# x; returns how many. Each round runs every variant once, close together, so load that drifts
# between rounds cancels out.
function pairedRatios(p, a, b, x,    r, n) {
  n = 0
  for (r = 1; r <= maxRound; r++)
    if (((p a, r) in byRound) && ((p b, r) in byRound) && byRound[p b, r] > 0)
      x[++n] = byRound[p a, r] / byRound[p b, r]
  sortn(x, n)
  return n
}
# The median of those ratios.
function paired(p, a, b,    n, x) {
  n = pairedRatios(p, a, b, x)
  if (n == 0) return ""
  return sprintf("%.3f", n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2)
}
# The same median with, in brackets, the interval that holds the median of the per-round ratios
# with at least 95% confidence whatever their distribution: [x[k], x[n+1-k]] of the sorted
# ratios for the largest k with P(Binomial(n, 1/2) < k) <= 0.025 (none below 6 rounds).
function pairedInterval(p, a, b,    n, x, k, term, below, j, m) {
  m = paired(p, a, b)
  n = pairedRatios(p, a, b, x)
  term = 0.5 ^ n
  below = 0
  k = 0
  for (j = 0; j < n; j++) {
    if (below + term > 0.025) break
    below += term
    k = j + 1
    term = term * (n - j) / (j + 1)
  }
  return k < 1 ? m : m sprintf(" (%.3f-%.3f)", x[k], x[n + 1 - k])
}

# "ratio of medians (paired ratio)" of variant v to the median b of floor-bare, or empty.
function bracketed(p, v, b,    m) {
  m = med(p v, "ms")
  if (m == "") return ""
  return ratio(m, b) " (" paired(p, v, "floor-bare") ")"
}
# The ratio of variant v's CPU-time median to floor-bare's, or empty.
function cpuRatio(p, v) { return ratio(med(p v, "cpu"), med(p "floor-bare", "cpu")) }

BEGIN {
  nv = split("none floor-bare floor-tags floor floor-live floor-bootpath javaagent zev-register zev-capture zev-probes zev-cold zev-cold-ref zev-warm before-register before-warm before-agent-warm before-cold before-build-register before-build-warm", order, " ")
  while ((getline line < counts) > 0) {
    split(line, f, " ")
    early[f[1], f[2]] = f[3]
    live[f[1], f[2]] = f[4]
  }
  while ((getline line < seen) > 0) {
    split(line, f, " ")
    saw[f[1], f[2], f[3]] = f[4] + f[5]
    sawHow[f[1], f[2], f[3]] = f[4] " registered, " f[5] " requested"
  }
  while ((getline line < versions) > 0) {
    j = substr(line, 1, index(line, " ") - 1)
    version[j] = substr(line, index(line, " ") + 1)
  }
}

{
  key = $1 SUBSEP $2 SUBSEP $3
  n = ++count[key]
  values[key, "ms", n] = $5
  values[key, "rss", n] = $6
  values[key, "cpu", n] = $8
  if ($7 != 0) failed[key]++
  byRound[key, $4] = $5
  if ($4 + 0 > maxRound) maxRound = $4 + 0
  if (!(($1) in jdkSeen)) { jdkSeen[$1] = 1; jdks[++njdk] = $1 }
  if (!(($2) in wlSeen)) { wlSeen[$2] = 1; wls[++nwl] = $2 }
}

END {
  for (ji = 1; ji <= njdk; ji++) {
    jdk = jdks[ji]
    for (wi = 1; wi <= nwl; wi++) {
      wl = wls[wi]
      printf "### JDK %s, %s\n\n", jdk, wl
      if (version[jdk] != "") printf "%s\n\n", version[jdk]
      print "| variant | wall median (ms) | wall p25-p75 (ms) | x none | x floor | x floor, paired by round | CPU median (ms) | peak RSS median (MiB) | RSS - floor (MiB) | collector saw |"
      print "|---|---|---|---|---|---|---|---|---|---|"
      none = med(jdk SUBSEP wl SUBSEP "none", "ms")
      fl = med(jdk SUBSEP wl SUBSEP "floor", "ms")
      flr = med(jdk SUBSEP wl SUBSEP "floor", "rss")
      for (vi = 1; vi <= nv; vi++) {
        v = order[vi]
        key = jdk SUBSEP wl SUBSEP v
        if (!has(key)) continue
        ms = med(key, "ms")
        rss = med(key, "rss")
        m = modeOf(v)
        printf "| %s%s | %.1f | %.1f-%.1f | %s | %s | %s | %.0f | %s | %s | %s |\n", v, fail(key), ms,
          quantile(key, "ms", 0.25), quantile(key, "ms", 0.75), ratio(ms, none), ratio(ms, fl),
          paired(jdk SUBSEP wl SUBSEP, v, "floor"), med(key, "cpu"), mib(rss), flr == "" ? "" : sprintf("%+.1f", (rss - flr) / 1024),
          m == "" ? "" : (((jdk, wl, m) in sawHow) ? sawHow[jdk, wl, m] : "nothing")
      }
      if ((jdk, wl) in early)
        printf "\nClasses the floor's hook sees: %s with the early phase, %s in the live phase only.\n", \
          early[jdk, wl], live[jdk, wl]
      print ""
    }
  }

  print "### Targets"
  print ""
  print "Ratios of wall-clock medians from the same run (JDK 17); beside them the median of the"
  print "ratios within each round, which cancels load that drifts from round to round. Met or not"
  print "is judged on the ratio of the medians. For registration the paired median carries, in"
  print "brackets, the range that holds the median of the per-round ratios with 95% confidence (order"
  print "statistics, no assumption on the distribution): where it spans 1.03 these rounds cannot tell"
  print "a met target from a missed one."
  print ""
  print "| target | workload | measured | paired by round | limit | met |"
  print "|---|---|---|---|---|---|"
  jdk = 17
  for (wi = 1; wi <= nwl; wi++) {
    wl = wls[wi]
    p = jdk SUBSEP wl SUBSEP
    fl = med(p "floor", "ms"); flr = med(p "floor", "rss")
    if (wl == "javac" || wl == "jshell") {
      bare = med(p "floor-bare", "ms")
      r = ratio(med(p "zev-register", "ms"), bare)
      target("zev-register / floor-bare", wl, jdk, r, "<= 1.03", r != "" && r + 0 <= 1.03,
        pairedInterval(p, "zev-register", "floor-bare"))
    }
    if (wl == "javac") {
      r7 = ratio(med(p "zev-capture", "ms"), med(p "zev-register", "ms"))
      target("zev-capture / zev-register", wl, jdk, r7, "<= 1.05", r7 != "" && r7 + 0 <= 1.05,
        paired(p, "zev-capture", "zev-register"))
      r8 = ratio(med(p "zev-probes", "ms"), med(p "zev-register", "ms"))
      target("zev-probes / zev-register (zev run's default, nothing traced)", wl, jdk, r8, "<= 1.05",
        r8 != "" && r8 + 0 <= 1.05, paired(p, "zev-probes", "zev-register"))
    }
    if (wl == "jshell") continue  # only the bare-hook target is set for jshell
    r4 = ratio(med(p "zev-register", "ms"), fl)
    target("zev-register / floor", wl, jdk, r4, "<= 1.05", r4 != "" && r4 + 0 <= 1.05,
      paired(p, "zev-register", "floor"))
    # Every class in scope from the cache, against the bare hook: 1.10 on Hello World, whose
    # few hundred classes weigh most against its short run, 1.05 on javac.
    warmLimit = wl == "hello" ? 1.10 : 1.05
    r9 = ratio(med(p "zev-warm", "ms"), med(p "floor-bare", "ms"))
    target("zev-warm / floor-bare", wl, jdk, r9, "<= " sprintf("%.2f", warmLimit),
      r9 != "" && r9 + 0 <= warmLimit, paired(p, "zev-warm", "floor-bare"))
    r6 = ratio(med(p "zev-warm", "ms"), fl)
    target("zev-warm / floor", wl, jdk, r6, "<= 1.03", r6 != "" && r6 + 0 <= 1.03,
      paired(p, "zev-warm", "floor"))
    a = med(p "zev-register", "ms"); b = med(p "javaagent", "ms")
    target("zev-register / javaagent", wl, jdk, ratio(a, b), "< 1", a != "" && b != "" && a < b,
      paired(p, "zev-register", "javaagent"))
    if (has(p "zev-register") && flr != "") {
      d = (med(p "zev-register", "rss") - flr) / 1024
      target("peak RSS zev-register - floor (MiB)", wl, jdk, sprintf("%+.1f", d), "<= 10", d <= 10)
    } else target("peak RSS zev-register - floor (MiB)", wl, jdk, "", "<= 10", 0)
    if (has(p "zev-warm") && flr != "") {
      d = (med(p "zev-warm", "rss") - flr) / 1024
      target("peak RSS zev-warm - floor (MiB)", wl, jdk, sprintf("%+.1f", d), "<= 10", d <= 10)
    } else target("peak RSS zev-warm - floor (MiB)", wl, jdk, "", "<= 10", 0)
  }
  # The cold cache against the bare hook, on each JDK that ran it: the ratio, what it adds per
  # class the collector was asked for, and its memory on javac.
  for (ji = 1; ji <= njdk; ji++) {
    jdk = jdks[ji]
    on = jdk == 17 ? "" : " (JDK " jdk ")"
    for (wi = 1; wi <= nwl; wi++) {
      wl = wls[wi]
      if (wl != "javac" && wl != "hello") continue
      p = jdk SUBSEP wl SUBSEP
      bare = med(p "floor-bare", "ms"); cold = med(p "zev-cold", "ms")
      if (cold == "" || bare == "") continue
      limit = wl == "javac" ? 1.5 : 2
      r = ratio(cold, bare)
      target("zev-cold / floor-bare" on, wl, jdk, r, "<= " limit, r + 0 <= limit,
        paired(p, "zev-cold", "floor-bare"))
      n = saw[jdk, wl, "instrument-cold"]
      if (n > 0) {
        us = (cold - bare) * 1000 / n
        target("(zev-cold - floor-bare) per class requested (us)" on, wl, jdk, sprintf("%.0f", us),
          "<= 150", us <= 150)
      }
      if (wl == "javac") {
        d = (med(p "zev-cold", "rss") - med(p "floor-bare", "rss")) / 1024
        target("peak RSS zev-cold - floor-bare (MiB)" on, wl, jdk, sprintf("%+.1f", d), "<= 10", d <= 10)
      }
    }
  }
  print ""

  print "### What the capabilities cost"
  print ""
  print "floor-bare holds only the class-hook capabilities; floor-tags adds object tags (which"
  print "libzevagent.so always holds, for object ids); floor adds exception events as well, which"
  print "the agent holds only when the run captures exceptions. zev-register captures none."
  print "Wall clock: ratios of medians to floor-bare, and in brackets the median of the ratios paired"
  print "by round. CPU: ratio of the CPU-time medians (user + system of the whole process), which"
  print "load on a shared machine disturbs less than the wall clock."
  print ""
  print "| JDK | workload | floor-bare (ms) | floor-tags / floor-bare | floor / floor-bare | zev-register / floor-bare | CPU floor-tags / floor / zev-register over floor-bare |"
  print "|---|---|---|---|---|---|---|"
  for (ji = 1; ji <= njdk; ji++) {
    jdk = jdks[ji]
    for (wi = 1; wi <= nwl; wi++) {
      wl = wls[wi]
      p = jdk SUBSEP wl SUBSEP
      b = med(p "floor-bare", "ms")
      if (b == "") continue
      printf "| %s | %s | %.1f | %s | %s | %s | %s / %s / %s |\n", jdk, wl, b,
        bracketed(p, "floor-tags", b), bracketed(p, "floor", b), bracketed(p, "zev-register", b),
        cpuRatio(p, "floor-tags"), cpuRatio(p, "floor"), cpuRatio(p, "zev-register")
    }
  }
  print ""

  print "### What exception capture costs with nothing traced"
  print ""
  print "zev-capture is zev-register with exception capture on: the agent then holds the"
  print "exception-event capability (from the start: the VM grants it only then), but reports no"
  print "exception, since none concerns traced code. floor / floor-tags is what the capability"
  print "alone costs a do-nothing hook. Wall clock: ratio of medians, the paired median in"
  print "brackets; CPU: ratio of the CPU-time medians."
  print ""
  print "| JDK | workload | zev-capture / zev-register | CPU | floor / floor-tags | CPU |"
  print "|---|---|---|---|---|---|"
  for (ji = 1; ji <= njdk; ji++) {
    jdk = jdks[ji]
    for (wi = 1; wi <= nwl; wi++) {
      wl = wls[wi]
      p = jdk SUBSEP wl SUBSEP
      if (!has(p "zev-capture") || !has(p "zev-register")) continue
      t = med(p "floor-tags", "ms")
      printf "| %s | %s | %s (%s) | %s | %s | %s |\n", jdk, wl,
        ratio(med(p "zev-capture", "ms"), med(p "zev-register", "ms")),
        paired(p, "zev-capture", "zev-register"),
        ratio(med(p "zev-capture", "cpu"), med(p "zev-register", "cpu")),
        t == "" ? "" : ratio(med(p "floor", "ms"), t) " (" paired(p, "floor", "floor-tags") ")",
        ratio(med(p "floor", "cpu"), med(p "floor-tags", "cpu"))
    }
  }
  print ""

  print "### What seeing the early classes costs"
  print ""
  print "An agent that sees the early classes (from java/lang/Object on) needs the early-hook"
  print "capability, and the VM then turns class data sharing off. floor-live is the same"
  print "do-nothing hook without that capability: sharing stays on, but it misses the classes"
  print "defined before the live phase."
  print ""
  print "| JDK | workload | none (ms) | floor (ms) | floor / none | floor-live (ms) | floor-live / none | classes seen early / live only |"
  print "|---|---|---|---|---|---|---|---|"
  for (ji = 1; ji <= njdk; ji++) {
    jdk = jdks[ji]
    for (wi = 1; wi <= nwl; wi++) {
      wl = wls[wi]
      p = jdk SUBSEP wl SUBSEP
      a = med(p "none", "ms"); b = med(p "floor", "ms"); c = med(p "floor-live", "ms")
      printf "| %s | %s | %s | %s | %s | %s | %s | %s / %s |\n", jdk, wl,
        a == "" ? "" : sprintf("%.1f", a), b == "" ? "" : sprintf("%.1f", b), ratio(b, a),
        c == "" ? "" : sprintf("%.1f", c), ratio(c, a), early[jdk, wl], live[jdk, wl]
    }
  }
  print ""
}
