#!/usr/bin/env python3
"""Figures and verdicts of the fleet's scenarios, read from what the run left in its folder:
the server's log (one line per exchange, acknowledgement and registration), the marks the
scenarios noted, the agents' trace logs, the pings sent and the packages queued.

Usage: report.py SCENARIO DIR N INTERVAL [ARG]   (check-SCENARIO: exit 0 once it is done)
"""
import calendar
import glob
import math
import os
import re
import statistics
import sys
import time

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z (.*)$")
EXCHANGE = re.compile(r"^exchange (\{[0-9A-F-]+\}) from (\S+) in=(\S+) .*status=(\d+)(?: ms=([\d.]+))?")
REGISTERED = re.compile(r"^registered (\{[0-9A-F-]+\}) from (\S+)")
ACK = re.compile(r"^ack (\{[0-9A-F-]+\}) accepted=(\d+) refused=(\d+)(?: ids=([\d,]+))?")
# The agent's trace: "Next retry interval in D seconds." (its time stamp leads the line).
RETRY = re.compile(r"Next retry interval in (\d+) seconds")


class Run:
    def __init__(self, folder, n, interval):
        self.dir, self.n, self.interval = folder, n, interval
        self.marks = {}
        for line in read_lines(os.path.join(folder, "marks")):
            name, t = line.split()
            self.marks[name] = float(t)
        self.exchanges, self.registered, self.acks, self.other = [], [], [], []
        for line in read_lines(os.path.join(folder, "server.log")):
            m = LINE.match(line)
            if not m:
                continue
            t = calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")) + float(m.group(2) or 0)
            text = m.group(3)
            if e := EXCHANGE.match(text):
                ms = float(e.group(5)) if e.group(5) else None
                self.exchanges.append((t, e.group(1), e.group(3), int(e.group(4)), ms))
            elif r := REGISTERED.match(text):
                self.registered.append((t, r.group(1)))
            elif a := ACK.match(text):
                ids = [int(x) for x in a.group(4).split(",")] if a.group(4) else []
                self.acks.append((t, a.group(1), int(a.group(2)), int(a.group(3)), ids))
            else:
                self.other.append((t, text))
        self.guids = {}
        for line in read_lines(os.path.join(folder, "guids.enroll")):
            parts = line.split()
            if len(parts) == 2:
                self.guids[parts[1].upper()] = int(parts[0])

    def window(self, start, end):
        a, b = self.marks.get(start, 0), self.marks.get(end, time.time())
        return math.floor(a), math.ceil(b)

    def ok_exchanges(self, a, b):
        return [x for x in self.exchanges if a <= x[0] <= b and x[3] == 200]


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]


def verdict(name, ok, why):
    print(f"fleet {name}: {'PASS' if ok else 'FAIL'}" + ("" if ok else f" ({'; '.join(why)})"))
    return 0 if ok else 1


def contacts(exchanges, gap=5):
    """Exchanges of one agent closer than `gap` seconds are one contact (a queue sent in a row)."""
    per = {}
    for t, g, *_ in sorted(exchanges):
        lst = per.setdefault(g, [])
        if not lst or t - lst[-1][-1] > gap:
            lst.append([t])
        else:
            lst[-1].append(t)
    return {g: [c[0] for c in lst] for g, lst in per.items()}


# ---- enroll ----

def check_enroll(run):
    return len({g for _, g in run.registered}) >= run.n


def enroll(run):
    t0 = run.marks["enroll-start"]
    regs = {}
    for t, g in run.registered:
        regs.setdefault(g, []).append(t)
    times = sorted(min(v) - t0 for v in regs.values())
    twice = [g for g, v in regs.items() if len(v) > 1]
    done = times[-1] if len(times) >= run.n else float("nan")
    print(f"enroll: {len(regs)}/{run.n} registered; all in {done:.0f} s after the start; "
          f"first {times[0] if times else float('nan'):.0f} s, median {pct(times, 50):.0f} s "
          f"(first contacts are drawn within {min(run.interval, 600)} s)")
    listed = len(run.guids) if run.guids else 0
    why = []
    if len(regs) < run.n:
        why.append(f"only {len(regs)} of {run.n} registered")
    if twice:
        why.append(f"{len(twice)} registered twice")
    if listed and set(run.guids) - set(regs):
        why.append("an agent's GUID is not the one the server registered")
    if times and times[-1] > min(run.interval, 600) + 30:
        why.append("a first contact came later than the interval allows")
    return verdict("enroll", not why, why)


# ---- steady ----

def samples(run, a, b):
    out = []
    for line in read_lines(os.path.join(run.dir, "server.samples")):
        p = line.split()
        if len(p) == 4 and a <= float(p[0]) <= b:
            out.append((float(p[0]), int(p[1]) + int(p[2]), int(p[3])))
    return out


def cpu_share(s):
    """Server CPU in % of one core over the samples (clock ticks of 1/100 s)."""
    if len(s) < 2 or s[-1][0] <= s[0][0]:
        return float("nan")
    return 100.0 * (s[-1][1] - s[0][1]) / 100.0 / (s[-1][0] - s[0][0])


def check_steady(run):
    """Every agent whose exchange failed in the window has got through since."""
    a, b = run.window("steady-start", "steady-end")
    return not unretried(run, failures(run, a, b), b)


def steady(run):
    a, b = run.window("steady-start", "steady-end")
    ex = [x for x in run.exchanges if a <= x[0] <= b]
    ok = [x for x in ex if x[3] == 200]
    errors = [x for x in ex if x[3] != 200]
    cut = [x for x in run.other if a <= x[0] <= b and not x[1].startswith("props ")]
    lat = [x[4] for x in ok if x[4] is not None]
    s = samples(run, a, b)
    rss = [x[2] for x in s]
    per = contacts(ok, gap=min(5, run.interval / 3))
    span = b - a
    expected = span / run.interval
    counts = [len(per.get(g, [])) for g in run.guids] or [0]
    # Spread: where in the interval each contact falls, and the busiest second.
    phases = [t % run.interval for v in per.values() for t in v]
    bins = [0] * 10
    for p in phases:
        bins[min(9, int(p * 10 / run.interval))] += 1
    by_second = {}
    for v in per.values():
        for t in v:
            by_second[int(t)] = by_second.get(int(t), 0) + 1
    busiest = max(by_second.values()) if by_second else 0
    mean_per_second = len(phases) / span if span else 0
    # What uniformly spread contacts could give in their busiest second, with a wide margin;
    # a synchronised fleet puts most of its agents into one second.
    burst_limit = max(6, math.ceil(mean_per_second + 5 * math.sqrt(mean_per_second) + 1))
    print(f"steady: {span} s, {len(ok)} exchanges ({len(ok) / span:.1f}/s), {len(errors)} refused, "
          f"{len(cut)} other server lines (cut-offs, drops)")
    print(f"steady: server CPU {cpu_share(s):.1f} % of a core, RSS {min(rss, default=0)}..{max(rss, default=0)} KB; "
          f"handling time median {pct(lat, 50):.1f} ms, p99 {pct(lat, 99):.1f} ms")
    fails = failures(run, a, b)
    left = unretried(run, fails, b)
    settled = run.marks.get("steady-settled", b) - run.marks.get("steady-end", b)
    resent = sum(1 for i in run.guids.values() for t, _, text in trace(run, i)
                 if a - 1 <= t <= b + 1 and RESENT in text)
    print(f"steady: requests on a kept connection that the server closed under them, sent again at once: {resent}")
    print(f"steady: exchanges failed at the agents {sum(len(f) for f in fails.values())} "
          f"({len(fails)} agents), each retried until the server took one: {'yes' if not left else 'no'}"
          f" (waited {settled:.0f} s after the window for retries due after it)")
    print(f"steady: contacts per agent {min(counts)}..{max(counts)} (expected {expected:.1f}); "
          f"busiest second {busiest} contacts (mean {mean_per_second:.2f}/s, limit {burst_limit:.0f}); "
          f"phase in the interval, tenths: {bins}")
    why = []
    if errors:
        why.append(f"{len(errors)} exchanges refused")
    if left:
        why.append(f"{len(left)} agents never got through after a failed exchange")
    if min(counts) < math.floor(expected) - 1 or max(counts) > math.ceil(expected) + 1:
        why.append("an agent's contacts do not follow the interval")
    if busiest > burst_limit:
        why.append("contacts come in synchronised bursts")
    return verdict("steady", not why, why)


# ---- wake ----

def pings(run):
    out = {}
    for line in read_lines(os.path.join(run.dir, "pings")):
        g, t = line.split()
        out[g.upper()] = float(t)
    return out


def woken(run):
    """Per pinged agent, the seconds from its ping to its next contact (None: none yet)."""
    p = pings(run)
    delays = {}
    for g, t in p.items():
        after = [x[0] for x in run.exchanges if x[1] == g and x[3] == 200 and x[0] >= t]
        delays[g] = (min(after) - t) if after else None
    return p, delays


def check_wake(run):
    p, d = woken(run)
    return len(p) >= run.n and all(v is not None for v in d.values())


def wake(run, within):
    p, d = woken(run)
    got = [v for v in d.values() if v is not None]
    t0 = run.marks["wake-start"]
    last = max((p[g] + v for g, v in d.items() if v is not None), default=float("nan")) - t0
    # When each agent started its contact after the ping (its trace, whole seconds): the
    # contact brought forward, whether or not that exchange got through.
    started = {}
    for g, t in p.items():
        i = run.guids.get(g)
        s = [x for x, _, text in trace(run, i) if x >= math.floor(t) and "Contacting the server." in text] if i else []
        started[g] = (min(s) - t) if s else None
    st = [v for v in started.values() if v is not None]
    fails = failures(run, t0, run.marks.get("wake-end", time.time()))
    print(f"wake: {len(p)}/{run.n} pinged, {len(got)} contacted; all in {last:.1f} s after the first ping; "
          f"ping to contact median {pct(got, 50):.1f} s, max {max(got, default=float('nan')):.1f} s "
          f"(the agent draws within {within} s)")
    print(f"wake: ping to the agent's start of its contact median {pct(st, 50):.1f} s, "
          f"max {max(st, default=float('nan')):.1f} s; {len(fails)} of those exchanges failed and were retried")
    why = []
    if len(p) < run.n:
        why.append(f"{run.n - len(p)} pings failed")
    if len(got) < len(p):
        why.append(f"{len(p) - len(got)} agents never came")
    # A contact brought forward starts within the ping's range (plus the main loop's half
    # second and the trace's whole seconds); regular contacts alone would not.
    late = [v for v in started.values() if v is None or v > within + 2]
    if late:
        why.append(f"{len(late)} agents did not start a contact within {within} s of their ping")
    if len(got) >= 10 and within >= 5 and len({int(v) for v in st}) < 2:
        why.append("the contacts were not spread over the ping's range")
    return verdict("wake", not why, why)


# ---- outage ----

def queued(run):
    out = []
    for line in read_lines(os.path.join(run.dir, "queued")):
        p = line.split()
        if len(p) == 2:
            out.append((p[0].upper(), int(p[1])))
    return out


def acked_ids(run, after=0):
    counts = {}
    for t, g, _, _, ids in run.acks:
        if t >= after:
            for i in ids:
                counts[(g, i)] = counts.get((g, i), 0) + 1
    return counts


def recovered(run, up):
    first = {}
    for t, g, _, status, _ in run.exchanges:
        if status == 200 and t >= up and g not in first:
            first[g] = t
    return first


def check_outage(run):
    up = run.marks["outage-up"]
    acks = acked_ids(run)
    return len(recovered(run, up)) >= run.n and all(q in acks for q in queued(run))


def retry_bounds(n, interval):
    """The delay an agent may draw for its n-th retry (n = 0: the first), in whole seconds."""
    p = 1.2 ** (n + 20)
    if n == 0:
        k = 2 * (interval // 3600) + 2
        return 0, math.floor(interval / k + p)
    k = 6 * (interval // 3600 + 1)
    lo = (n + 1) * interval / k
    return math.floor(lo), math.floor(lo + p)


TRACE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \((\d+)\) (.*)$")


FAILED = ("The server could not be reached", "The exchange with the server failed",
          "The server refused the package")
# The pipe sending an exchange again on a new connection (not a failure).
RESENT = "broke before an answer; sending again"
_traces = {}


def trace(run, i):
    """Agent i's trace lines as (time, thread, text), oldest first."""
    if i not in _traces:
        lines = []
        for path in sorted(glob.glob(os.path.join(run.dir, f"a{i}", "root", "logs", "trace.log*")), reverse=True):
            for line in read_lines(path):
                m = TRACE.match(line)
                if m:
                    lines.append((time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")), m.group(2), m.group(3)))
        _traces[i] = lines
    return _traces[i]


def failures(run, a, b):
    """Per agent (GUID): the times of its failed exchanges in [a, b], from its trace."""
    out = {}
    for g, i in run.guids.items():
        f = [t for t, _, text in trace(run, i) if a - 1 <= t <= b + 1 and any(x in text for x in FAILED)]
        if f:
            out[g] = f
    return out


def unretried(run, fails, end):
    """Agents whose last failure was not followed by an exchange the server took."""
    return [g for g, f in fails.items() if not any(x[1] == g and x[3] == 200 and x[0] >= max(f) for x in run.exchanges)]


def trace_retries(run, i, a, b):
    """Agent i's retry delays drawn between a and b, as (count, delay) in the order drawn.

    A contact's start draws for count 0 (its trace line is followed by the thread's
    "Contacting the server."); a retry found due draws for the count not yet raised, then
    raises it: so a failing contact draws 0, 0, 1, 2, ...
    """
    lines = trace(run, i)
    out, count = [], 0
    attempts = [t for t, _, text in lines if a - 1 <= t <= b + 1 and
                ("Contacting the server" in text or "Trying to reach the server again" in text)]
    for k, (t, tid, text) in enumerate(lines):
        r = RETRY.search(text)
        if not r:
            continue
        start = any(x[1] == tid and "Contacting the server" in x[2] for x in lines[k + 1:k + 4])
        if start:
            count = 0
            n = 0
        else:
            n = count
            count += 1
        if a - 1 <= t <= b + 1:
            out.append((n, int(r.group(1))))
    return out, attempts


def outage(run):
    down, up = run.marks["outage-down"], run.marks["outage-up"]
    end = run.marks.get("outage-end", time.time())
    first = recovered(run, up)
    rec = sorted(t - up for t in first.values())
    # The herd: the busiest second at the server after it came back.
    per_second = {}
    for x in run.ok_exchanges(up, end):
        per_second[int(x[0])] = per_second.get(int(x[0]), 0) + 1
    peak = max(per_second.values(), default=0)
    # Retries while the server was away: each agent's delays in the order drawn. A contact
    # start draws for count 0, the first retry due draws count 0 again, then 1, 2, ...
    by_count, bad = {}, []
    gaps, counts_reached = [], []
    for g, i in run.guids.items():
        seq, attempts = trace_retries(run, i, down, up)
        # The interval runs from the end of an exchange: a wait is measured from the end of
        # the attempt before (its closed connection) to the next attempt's start.
        # Only a failed attempt counts: after one the server took (a contact brought forward by
        # the wake scenario's ping, just before the server stopped) the next regular contact
        # keeps its old place and may lie up to half an interval further.
        closed = [t for t, _, text in trace(run, i) if "qvSPIPE_MSG_CONNECTION_CLOSED" in text]
        taken = [x[0] for x in run.ok_exchanges(down - 60, up + 60) if x[1] == g]
        for a, b in zip(attempts, attempts[1:]):
            end = next((t for t in closed if a <= t <= b), a)
            if any(a <= t <= end + 1 for t in taken):
                continue
            gaps.append(b - end)
        counts_reached.append(max((n for n, _ in seq), default=0))
        for n, d in seq:
            lo, hi = retry_bounds(n, run.interval)
            by_count.setdefault(n, []).append(d)
            if not lo <= d <= hi:
                bad.append((i, n, d, lo, hi))
    print(f"outage: server away {up - down:.0f} s; all {len(first)}/{run.n} back in "
          f"{rec[-1] if rec else float('nan'):.0f} s (median {pct(rec, 50):.0f} s); "
          f"busiest second after the return {peak} exchanges")
    for n in sorted(by_count):
        v = by_count[n]
        lo, hi = retry_bounds(n, run.interval)
        print(f"outage: retry {n}: {len(v)} delays {min(v)}..{max(v)} s, mean {statistics.mean(v):.1f}, "
              f"deviation {statistics.pstdev(v):.1f} "
              f"(allowed {lo}..{hi})")
    print(f"outage: attempts while away: longest wait from the end of one attempt to the next {max(gaps, default=0):.0f} s "
          f"(the interval, {run.interval} s, starts a new contact and resets the retries); "
          f"highest retry count reached {max(counts_reached, default=0)}")
    q = queued(run)
    acks = acked_ids(run)
    lost = [x for x in q if x not in acks]
    twice = [x for x in q if acks.get(x, 0) > 1]
    print(f"outage: {len(q)} packages queued while away: {len(q) - len(lost)} taken, {len(lost)} lost, "
          f"{len(twice)} taken twice")
    why = []
    if len(first) < run.n:
        why.append(f"{run.n - len(first)} agents never came back")
    if bad:
        why.append(f"{len(bad)} retry delays outside their bounds, e.g. agent {bad[0][0]} retry {bad[0][1]}: "
                   f"{bad[0][2]} s not in {bad[0][3]}..{bad[0][4]}")
    if not by_count:
        why.append("no retry was drawn")
    # Spread: the random part of each count's delays covers its range as uniform draws do
    # (their standard deviation is 0.29 of the range; a fleet retrying in step has none).
    for n, v in by_count.items():
        lo, hi = retry_bounds(n, run.interval)
        if len(v) >= 10 and hi > lo and statistics.pstdev(v) < 0.15 * (hi - lo):
            why.append(f"the delays of retry {n} were not spread (deviation {statistics.pstdev(v):.1f} s)")
    means = [statistics.mean(by_count[n]) for n in sorted(by_count) if n >= 1 and len(by_count[n]) >= 3]
    if len(means) >= 2 and any(b <= a for a, b in zip(means, means[1:])):
        why.append("the retry delays did not grow")
    if lost or twice:
        why.append("queued packages lost or taken twice")
    if gaps and max(gaps) > run.interval + 3:
        why.append("an agent waited longer than its interval between two attempts")
    return verdict("outage", not why, why)



# ---- lossy, partition, crash ----

def agent_attempts(run, a, b):
    """Failed exchanges and retries of all agents in [a, b], from their traces."""
    fails = retries = 0
    for g, i in run.guids.items():
        for t, _, text in trace(run, i):
            if a - 1 <= t <= b + 1:
                fails += any(x in text for x in FAILED)
                retries += "Trying to reach the server again" in text
    return fails, retries


def delivery(run, label):
    q = queued(run)
    acks = acked_ids(run)
    lost = [x for x in q if x not in acks]
    twice = [x for x in q if acks.get(x, 0) > 1]
    print(f"{label}: {len(q)} packages queued: {len(q) - len(lost)} taken, {len(lost)} not (yet), "
          f"{len(twice)} taken twice")
    return q, lost, twice


def check_lossy(run):
    acks = acked_ids(run)
    return all(q in acks for q in queued(run))


def check_lossy_settled(run):
    """Every agent whose exchange failed under the faults has got through since."""
    a, b = run.marks["lossy-start"], run.marks["lossy-end"]
    return not unretried(run, failures(run, a, b), b)


def lossy(run):
    a, b = run.marks["lossy-start"], run.marks["lossy-end"]
    ok = run.ok_exchanges(a, b)
    lat = [x[4] for x in ok if x[4] is not None]
    fails, retries = agent_attempts(run, a, b)
    resent = sum(1 for i in run.guids.values() for t, _, text in trace(run, i)
                 if a - 1 <= t <= b + 1 and RESENT in text)
    print(f"lossy: {b - a:.0f} s, {len(ok)} exchanges taken by the server, {fails} failed at the agents, "
          f"{retries} retries, {resent} sent again at once on a new connection; "
          f"server handling median {pct(lat, 50):.1f} ms, p99 {pct(lat, 99):.1f} ms")
    q, lost, twice = delivery(run, "lossy")
    # Every agent got through after its last failure: on a retry, or on its next contact
    # (a new contact starts the retries afresh), the latter maybe after the faults ended.
    last_ok = {}
    for x in ok:
        last_ok[x[1]] = max(last_ok.get(x[1], 0), x[0])
    silent = [g for g in run.guids if g not in last_ok]
    left = unretried(run, failures(run, a, b), b)
    why = []
    if lost or twice:
        why.append(f"{len(lost)} packages lost, {len(twice)} taken twice")
    if silent:
        why.append(f"{len(silent)} agents never got through")
    if left:
        why.append(f"{len(left)} agents never got through after a failed exchange")
    return verdict("lossy", not why, why)


def cut_agents(run):
    return {int(x) for x in read_lines(os.path.join(run.dir, "cut")) if x.strip()}


def check_partition(run):
    heal = run.marks["partition-heal"]
    cut = cut_agents(run)
    back = recovered(run, heal)
    acks = acked_ids(run)
    return all(g in back for g, i in run.guids.items() if i in cut) and all(q in acks for q in queued(run))


def partition(run):
    a, heal = run.marks["partition-start"], run.marks["partition-heal"]
    end = run.marks.get("partition-end", time.time())
    cut = cut_agents(run)
    during = run.ok_exchanges(a + 2, heal - 1)
    leaked = [x for x in during if run.guids.get(x[1]) in cut]
    kept = contacts([x for x in during if run.guids.get(x[1]) not in cut])
    span = heal - a
    others = [g for g, i in run.guids.items() if i not in cut]
    short = [g for g in others if len(kept.get(g, [])) < math.floor(span / run.interval) - 1]
    back = recovered(run, heal)
    rec = sorted(back[g] - heal for g, i in run.guids.items() if i in cut and g in back)
    per_second = {}
    for x in run.ok_exchanges(heal, end):
        per_second[int(x[0])] = per_second.get(int(x[0]), 0) + 1
    print(f"partition: {len(cut)} agents cut off for {span:.0f} s: {len(leaked)} of their exchanges got through "
          f"(should be 0); the other {len(others)} kept contact ({len(short)} fell behind)")
    print(f"partition: after the heal {len(rec)}/{len(cut)} back, all in {rec[-1] if rec else float('nan'):.0f} s "
          f"(median {pct(rec, 50):.0f} s); busiest second after it {max(per_second.values(), default=0)} exchanges")
    q, lost, twice = delivery(run, "partition")
    why = []
    if leaked:
        why.append("the partition leaked")
    if short:
        why.append(f"{len(short)} agents outside the partition fell behind")
    if len(rec) < len(cut):
        why.append(f"{len(cut) - len(rec)} cut agents never came back")
    if lost or twice:
        why.append(f"{len(lost)} packages lost, {len(twice)} taken twice")
    return verdict("partition", not why, why)


def check_crash(run):
    acks = acked_ids(run)
    return all(q in acks for q in queued(run))


def crash(run):
    kills = read_lines(os.path.join(run.dir, "kills"))
    agents_killed = sum(1 for k in kills if k.startswith("agent"))
    servers_killed = sum(1 for k in kills if k.startswith("server"))
    a, b = run.marks["crash-start"], run.marks["crash-end"]
    print(f"crash: {agents_killed} agent kills and {servers_killed} server kills (-9) in "
          f"{run.marks['crash-calm'] - a:.0f} s; all queued taken {b - run.marks['crash-calm']:.0f} s later")
    q, lost, twice = delivery(run, "crash")
    stores = read_lines(os.path.join(run.dir, "stores"))
    bad_stores = [s for s in stores if not s.endswith(" ok")]
    after = {}
    for line in read_lines(os.path.join(run.dir, "guids.crash")):
        p = line.split()
        if len(p) == 2:
            after[int(p[0])] = p[1].upper()
    changed = [i for g, i in run.guids.items() if after.get(i) != g]
    listed = [l.split()[0].upper() for l in read_lines(os.path.join(run.dir, "agents.crash")) if l.strip()]
    new = [g for g in listed if g not in run.guids]
    rereg = [g for t, g in run.registered if t >= a]
    dropped = [x for x in run.other if x[0] >= a and x[1].startswith("dropped ")]
    print(f"crash: stores checked {len(stores)}, not readable {len(bad_stores)}; GUIDs changed {len(changed)}; "
          f"GUIDs at the server {len(listed)} ({len(new)} unknown); registrations during the run {len(rereg)}; "
          f"packages refused {len(dropped)}")
    why = []
    if lost or twice:
        why.append(f"{len(lost)} packages lost, {len(twice)} taken twice")
    if bad_stores:
        why.append("; ".join(bad_stores[:3]))
    if changed or new or rereg:
        why.append(f"{len(changed)} agents with a new GUID, {len(new)} unknown at the server, {len(rereg)} re-registrations")
    if dropped:
        why.append(f"{len(dropped)} packages refused")
    if not q:
        why.append("nothing was queued")
    return verdict("crash", not why, why)


def main():
    scenario, folder, n, interval = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    extra = sys.argv[5:]
    run = Run(folder, n, interval)
    if scenario.startswith("check-"):
        fn = globals()["check_" + scenario[6:]]
        return 0 if fn(run) else 1
    fn = globals()[scenario]
    return fn(run, *[int(x) for x in extra])


if __name__ == "__main__":
    sys.exit(main())
