#!/usr/bin/python3
"""A fleet of simulated UPSes on one agent: the whole agent (`ampvigil run`, heartbeat to ingest,
against the cloud emulator) polling N snmpsim endpoints per object and packed, beside the plain
reference client (bench/snmp_reference) on the same simulator in the same run, and beside a
second agent binary (the agent before a change, built with bench/build_baseline.sh).

Per agent run and cycle it prints the poll pass (from the agent's debug log), the UDP datagrams
sent per UPS (counted by a preloaded shim, resends included), the CPU seconds of the cycle, RSS
and peak RSS, devices delivered; then one summary line per run with the ratios to the reference.
The simulator is warmed up first (every UPS read once by the
reference client, untimed), so that both sides are measured on the same warm simulator. Agents run
with MALLOC_ARENA_MAX=1, as the systemd unit runs them (BENCH_ARENAS=N to compare). The load average is printed
with every figure: on a busy machine the figures are noisy. Prints figures; asserts nothing.

`--soak` runs the agent alone for long (by default 200 cycles at a 2-s interval) and prints every
`--every` cycles (10) its RSS, peak RSS and private dirty memory, to show whether its memory stays
flat once the first cycles are over.

  bench/fleet_bench.py [--upses 1000] [--cycles 4] [--interval 20] [--modes per_object,packed]
                       [--bin build/release/src/ampvigil] [--baseline PATH] [--reference PATH]
                       [--soak [--every 10]]
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
from delivery_bench import CloudEmulator, FIELD, per_cycle_log, proc_sample, start_simulator, stop_process  # noqa: E402


def load():
    return "load %.2f" % os.getloadavg()[0]


def build_shim(work):
    out = work / "udp_count.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(out), str(BENCH / "udp_count_preload.c"),
                    "-ldl", "-lpthread"], check=True)
    return out


def reference_pass(binary, base, upses, mode):
    out = subprocess.run([binary, str(base), str(upses), mode], capture_output=True, text=True, check=True).stdout
    print(out.strip() + "  (%s)" % load())
    wall = float(out.split("wall ")[1].split(" s")[0])
    cpu = float(out.split("cpu ")[1].split(" s")[0])
    if "complete %d/%d" % (upses, upses) not in out:
        print("   (the reference did not read every UPS: its pass time is no reference)")
    return wall, cpu


def warm_up(binary, base, upses, chunk=50, whole_pass=True):
    """Reads every UPS before anything is measured: snmpsim indexes each data file the first time
    it is asked for it, and on a fresh simulator a pass over 1,000 UPSes at once then fails for
    most of them (1, 0 and 86 of 1,000 complete in three passes in a row). Untimed: first in
    chunks of `chunk` UPSes, each read again until all of it answers, then (`whole_pass`, for a
    reference pass to compare with) whole passes until one reads them all."""
    def one_pass(first, count):
        out = subprocess.run([binary, str(first), str(count), "packed"], capture_output=True, text=True,
                             check=True).stdout
        return out, "complete %d/%d" % (count, count) in out

    for first in range(base, base + upses, chunk):
        count = min(chunk, base + upses - first)
        if not any(one_pass(first, count)[1] for _ in range(5)):
            raise SystemExit("the simulator did not answer UPSes %d..%d" % (first - base, first - base + count - 1))
    if not whole_pass:
        return
    for _ in range(3):
        out, complete = one_pass(base, upses)
        print("warm-up: " + out.strip())
        if complete:
            return
    raise SystemExit("the simulator did not answer every UPS in a pass")


def private_dirty_kb(pid):
    """The process's private dirty memory (anonymous and written file pages of its own)."""
    try:
        for line in pathlib.Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    except OSError:
        pass
    return -1


def settled_lines(log_dir):
    """The window's summaries of each burst of requests, when the agent logs them."""
    out = []
    for f in sorted(log_dir.glob("ampvigil.log*")):
        for line in f.read_text(errors="replace").splitlines():
            if "SNMP requests settled" in line:
                out.append(dict(FIELD.findall(line)))
    return out


def run_agent(label, binary, mode, args, cloud, targets, shim, work):
    run_dir = work / ("%s-%s" % (label, mode))
    etc = run_dir / "etc"
    etc.mkdir(parents=True)
    (etc / "identity.json").write_text(json.dumps(
        {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1"}))
    db, log_dir, count_file = etc / "buffer.db", run_dir / "log", run_dir / "udp-sent"
    (etc / "config.json").write_text(json.dumps({
        "cloud_url": cloud.url, "identity_path": str(etc / "identity.json"), "buffer_path": str(db),
        "log_dir": str(log_dir), "log_level": "debug", "source": "snmp",
        "snmp": {"targets": targets, "poll": mode}}))
    env = dict(os.environ, SSL_CERT_FILE=str(cloud.ca_file), no_proxy="127.0.0.1,localhost,::1",
               NO_PROXY="127.0.0.1,localhost,::1", MALLOC_ARENA_MAX=os.environ.get("BENCH_ARENAS", "1"), LD_PRELOAD=str(shim),
               UDP_COUNT_FILE=str(count_file))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    beats_before = len(cloud.heartbeats())
    agent = subprocess.Popen(args.wrapper.split() + [binary, "--config", str(etc / "config.json"), "run"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    samples, loads = [], []

    def sent():
        try:
            return int(count_file.read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    try:
        while len(samples) < args.cycles + 2:
            beats = len(cloud.heartbeats()) - beats_before
            while len(samples) < beats:
                s = proc_sample(agent.pid, log_dir, db)
                s["sent"] = sent()
                s["private_dirty_kb"] = private_dirty_kb(agent.pid)
                samples.append(s)
                loads.append(os.getloadavg()[0])
                if args.soak and len(samples) > 1 and (len(samples) - 1) % args.every == 0:
                    print("   soak cycle %4d: RSS %6d KiB, peak %6d KiB, private dirty %6d KiB, load %.2f" % (
                        len(samples) - 1, s["rss_kb"], s["hwm_kb"], s["private_dirty_kb"], loads[-1]), flush=True)
            if agent.poll() is not None:
                raise SystemExit("the agent stopped with %s" % agent.returncode)
            time.sleep(0.1)
    finally:
        stop_process(agent, signal.SIGINT, 60, group=True)  # a wrapper's agent too

    beats = cloud.heartbeats()[beats_before:]
    delivered = {}
    for t in cloud.telemetry():
        if t["item"]["kind"] == 1:
            delivered.setdefault(t["item"]["ts_device"], set()).add(t["item"]["device_uid"])
    logged = per_cycle_log(log_dir)
    settled = settled_lines(log_dir)
    hz = os.sysconf("SC_CLK_TCK")
    print("-- %s %s (%s)" % (label, mode, binary))
    print("%5s %8s %8s %8s %8s %9s %9s %9s %8s %6s" % (
        "cycle", "poll ms", "req/UPS", "devices", "CPU s", "RSS KiB", "peak KiB", "dirty KiB", "enq ms", "load"))
    rows = []
    for i in range(len(samples) - 1):
        a, b = samples[i], samples[i + 1]
        log = logged[i] if i < len(logged) else {}
        devices = len(delivered.get(beats[i]["body"]["ts_device"], ()))
        row = {"poll_ms": float(log.get("poll_ms", "nan")), "req": (b["sent"] - a["sent"]) / args.upses,
               "devices": devices, "cpu": (b["cpu_ticks"] - a["cpu_ticks"]) / hz, "rss": b["rss_kb"],
               "hwm": b["hwm_kb"], "dirty": b["private_dirty_kb"]}
        rows.append(row)
        if args.soak and i > 0 and (i + 1) % args.every and i + 2 < len(samples):
            continue  # the soak prints every few cycles, and the last
        print("%5d %8.0f %8.2f %8d %8.3f %9d %9d %9d %8s %6.2f" % (
            i + 1, row["poll_ms"], row["req"], devices, row["cpu"], row["rss"], row["hwm"],
            b["private_dirty_kb"], log.get("enqueue_ms", "-"), loads[i + 1]))
    for s in settled[:0 if args.soak else 2 + args.cycles]:
        print("   window: requests %s, expired tries %s, cuts %s, most in flight %s, most waiting %s, "
              "window %s..%s" % (s.get("requests"), s.get("expired_tries"), s.get("cuts"), s.get("most_in_flight"),
                                 s.get("most_waiting"), s.get("window_min"), s.get("window_max")))
    steady = rows[1:]  # the first cycle also identifies every UPS
    if not steady:
        return None
    mean = lambda key: sum(r[key] for r in steady) / len(steady)
    return {"poll_s": mean("poll_ms") / 1000, "req": mean("req"), "cpu": mean("cpu"),
            "peak_mib": max(r["hwm"] for r in rows) / 1024, "rss_first": steady[0]["rss"] / 1024,
            "rss_last": steady[-1]["rss"] / 1024, "dirty_first": steady[0]["dirty"] / 1024,
            "dirty_last": steady[-1]["dirty"] / 1024,
            "complete": sum(1 for r in steady if r["devices"] == args.upses), "cycles": len(steady)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--upses", type=int, default=1000)
    ap.add_argument("--interval", type=int, help="seconds between cycles (20, a soak's 2)")
    ap.add_argument("--cycles", type=int, help="cycles measured after the first, which identifies (4, a soak's 200)")
    ap.add_argument("--soak", action="store_true", help="the agent alone for long: memory every --every cycles")
    ap.add_argument("--every", type=int, default=10)
    ap.add_argument("--modes", default="per_object,packed")
    build = ROOT / "build" / "release"
    ap.add_argument("--bin", default=str(build / "ampvigil"))
    ap.add_argument("--baseline", help="the agent before the change (bench/build_baseline.sh builds it)")
    ap.add_argument("--reference", default=str(build / "bench" / "snmp_reference"))
    ap.add_argument("--sim-base", type=int, help="use a simulator already answering on UPSES ports from this one "
                    "(as bench/snmp_bench.sh lays it out) instead of starting one")
    ap.add_argument("--agent-only", action="store_true", help="skip the reference client")
    ap.add_argument("--wrapper", default="", help="a command the agent runs under (a profiler, which then "
                    "owns the process figures)")
    args = ap.parse_args()
    if args.interval is None:
        args.interval = 2 if args.soak else 20
    if args.cycles is None:
        args.cycles = 200 if args.soak else 4
    if args.soak:
        args.agent_only = True

    work = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-fleet-bench-"))
    os.chmod(work, 0o755)
    sim = None
    cloud = CloudEmulator(work / "cloud", agents=[("agent-1", "client-1", "secret-1")],
                          heartbeat_interval_s=args.interval)
    try:
        shim = build_shim(work)
        cloud.start()
        if args.sim_base:
            targets = [{"host": "127.0.0.1", "port": args.sim_base + i} for i in range(args.upses)]
        else:
            sim, _, targets = start_simulator(work, args.upses)
        base = targets[0]["port"]
        # Without a reference pass the agent's own window paces a slow simulator: the chunks suffice.
        warm_up(args.reference, base, args.upses, whole_pass=not args.agent_only)
        print("== %d simulated UPSes, %d-s interval, %d cycles measured per run, %s" % (
            args.upses, args.interval, args.cycles, load()))
        binaries = [("agent", args.bin)] + ([("before", args.baseline)] if args.baseline else [])
        summary = []
        for mode in args.modes.split(","):
            ref_wall, ref_cpu = (1, 0) if args.agent_only else reference_pass(args.reference, base, args.upses, mode)
            for label, binary in binaries:
                r = run_agent(label, binary, mode, args, cloud, targets, shim, work)
                if r:
                    summary.append((label, mode, r, ref_wall, ref_cpu, load()))
            ref_wall2, _ = (1, 0) if args.agent_only else reference_pass(args.reference, base, args.upses, mode)
            summary = [(l, m, r, (w + ref_wall2) / 2 if m == mode else w, c, ld) for l, m, r, w, c, ld in summary]
        print("== summary (steady cycles; the reference pass is the mean of its runs before and after)")
        for label, mode, r, ref_wall, ref_cpu, ld in summary:
            print("%-6s %-10s pass %.2f s = %.2fx reference (%.2f s), %.2f requests/UPS, CPU %.3f s/cycle "
                  "(reference pass %.3f s), peak RSS %.1f MiB, RSS %.1f -> %.1f MiB over %d cycles, "
                  "all delivered in %d/%d cycles, %s" % (
                      label, mode, r["poll_s"], r["poll_s"] / ref_wall, ref_wall, r["req"], r["cpu"], ref_cpu,
                      r["peak_mib"], r["rss_first"], r["rss_last"], r["cycles"], r["complete"], r["cycles"], ld))
            if args.soak:
                print("       private dirty %.1f -> %.1f MiB" % (r["dirty_first"], r["dirty_last"]))
    finally:
        if sim is not None:
            stop_process(sim)
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
