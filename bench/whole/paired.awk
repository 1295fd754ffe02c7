# Ratios of each variant to floor-bare, paired by round, from the raw figures of bench/whole/run
# ("jdk workload variant round ms rssKiB status cpuMs"): for each JDK, workload and variant the
# median wall clock and CPU time, and the medians of the per-round ratios of each to floor-bare's
# in the same round (load that drifts from round to round cancels out), each with the interval
# that holds the median of such ratios with at least 95% confidence whatever their distribution
# (order statistics of the sorted ratios; none below 6 rounds): a ratio whose interval spans 1
# is not told from the bare hook by these rounds.
#
#   awk -f bench/whole/paired.awk OUT.md.raw
#   awk -v base=VARIANT -f bench/whole/paired.awk OUT.md.raw   # ratios to another variant

function sortn(a, n,    i, j, t) {
  for (i = 2; i <= n; i++) {
    t = a[i]
    for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]
    a[j + 1] = t
  }
}
function median(a, n) {
  if (n == 0) return ""
  sortn(a, n)
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function show(x) { return x == "" ? "" : sprintf("%.3f", x) }
# "lo-hi" around the median of a[1..n] (sorted by median()): [a[k], a[n+1-k]] for the largest k
# with P(Binomial(n, 1/2) < k) <= 0.025, or "" when n is too small for any.
function interval(a, n,    k, term, below, j) {
  term = 0.5 ^ n
  below = 0
  k = 0
  for (j = 0; j < n; j++) {
    if (below + term > 0.025) break
    below += term
    k = j + 1
    term = term * (n - j) / (j + 1)
  }
  if (k < 1) return ""
  return sprintf("%.3f-%.3f", a[k], a[n + 1 - k])
}

$7 == 0 {
  key = $1 SUBSEP $2 SUBSEP $3
  if (!(key in seen)) { seen[key] = 1; keys[++nk] = key }
  n = ++runs[key]
  wall[key, n] = $5
  cpu[key, n] = $8
  wallOf[key, $4] = $5
  cpuOf[key, $4] = $8
  rounds[key, n] = $4
}

END {
  if (base == "") base = "floor-bare"
  print "| JDK | workload | variant | runs | wall median (ms) | CPU median (ms) | wall / " base ", paired | 95% interval | CPU / " base ", paired | 95% interval |"
  print "|---|---|---|---|---|---|---|---|---|---|"
  for (k = 1; k <= nk; k++) {
    key = keys[k]
    split(key, f, SUBSEP)
    bare = f[1] SUBSEP f[2] SUBSEP base
    n = runs[key]
    delete w; delete c; delete pw; delete pc
    np = 0
    for (i = 1; i <= n; i++) {
      w[i] = wall[key, i]
      c[i] = cpu[key, i]
      r = rounds[key, i]
      if ((bare, r) in wallOf && wallOf[bare, r] > 0 && cpuOf[bare, r] > 0) {
        np++
        pw[np] = wall[key, i] / wallOf[bare, r]
        pc[np] = cpu[key, i] / cpuOf[bare, r]
      }
    }
    mw = median(pw, np)
    mc = median(pc, np)
    printf "| %s | %s | %s | %d | %.1f | %.0f | %s | %s | %s | %s |\n", f[1], f[2], f[3], n,
      median(w, n), median(c, n), show(mw), interval(pw, np), show(mc), interval(pc, np)
  }
}
