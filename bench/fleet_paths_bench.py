#!/usr/bin/python3
"""A fleet of simulated UPSes as sites lay them out, polled by the whole agent (`ampvigil run`,
heartbeat to ingest, against the cloud emulator): NEAR UPSes on loopback beside FAR ones behind a
relay that adds DELAY to every round trip, in each poll mode; then the same fleet with a share of
its UPSes (as many near as far) fallen silent after identification.

Per mode it first polls one UPS alone behind the relay: that poll's time is the ideal pass (no
pass can be quicker than its slowest path's own poll). Then, per cycle of the fleet: the pass time
(the agent's "devices polled" debug line), the UDP datagrams sent per UPS (a preloaded shim counts
them, resends included), the request window's range during the pass (the pacer's "SNMP requests
settled" debug lines since the previous pass), devices delivered against those answering, the CPU
seconds of the agent and of the simulator (one process serving every UPS: when it is busy for most
of a pass, it is the queue the window sees), and the load average. A summary line per mode and phase. Agents run with MALLOC_ARENA_MAX=1 as the unit
runs them. Prints figures; asserts nothing.

  bench/fleet_paths_bench.py [--near 200] [--far 200] [--delay 0.3] [--silent-share 0.1]
                             [--interval 15] [--cycles 3] [--modes packed,per_object] [--bin PATH]

The UPSes silenced are every 1/share-th of each group. The near ones that will fall silent sit
behind a relay that adds nothing (their own loopback address), in both phases, so that silencing
them changes nothing else.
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
sys.path.insert(0, str(ROOT / "tools" / "snmp-fleet"))
from delivery_bench import CloudEmulator, FIELD, proc_sample, stop_process  # noqa: E402
from fleet_bench import build_shim, load  # noqa: E402
from snmp_fleet import DelayRelay, snmpsim_fleet  # noqa: E402

UID = "snmp:sysname:fleet-ups-%03d"


def simulator_pid():
    """The snmpsim process this bench started (a child of ours)."""
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            if int(fields[1]) == os.getpid() and b"snmpsimd" in (stat.parent / "cmdline").read_bytes():
                return int(stat.parent.name)
        except (OSError, IndexError, ValueError):
            continue
    return None


def cpu_ticks(pid):
    try:
        fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, TypeError):
        return 0


def passes(log_dir):
    """Per poll pass, in order: its time and the request window's range while it ran (over the
    pacer's bursts settled since the previous pass)."""
    out, lows, highs = [], [], []
    for f in sorted(log_dir.glob("ampvigil.log*")):
        for line in f.read_text(errors="replace").splitlines():
            if "SNMP requests settled" in line:
                fields = dict(FIELD.findall(line))
                lows.append(int(fields["window_min"]))
                highs.append(int(fields["window_max"]))
            elif ": devices polled" in line:
                fields = dict(FIELD.findall(line))
                out.append({"poll_ms": float(fields["ms"]), "window": (min(lows), max(highs)) if lows else None})
                lows, highs = [], []
    return out


class AgentRun:
    """One agent polling `targets` until stopped, sampled at each heartbeat."""

    def __init__(self, name, args, cloud, targets, mode, shim, work, sim_pid=None):
        self.sim_pid = sim_pid
        self.run_dir = work / name
        etc = self.run_dir / "etc"
        etc.mkdir(parents=True)
        (etc / "identity.json").write_text(json.dumps(
            {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1"}))
        self.db, self.log_dir, self.count_file = etc / "buffer.db", self.run_dir / "log", self.run_dir / "udp-sent"
        (etc / "config.json").write_text(json.dumps({
            "cloud_url": cloud.url, "identity_path": str(etc / "identity.json"), "buffer_path": str(self.db),
            "log_dir": str(self.log_dir), "log_level": "debug", "source": "snmp",
            "snmp": {"targets": targets, "poll": mode}}))
        env = dict(os.environ, SSL_CERT_FILE=str(cloud.ca_file), no_proxy="127.0.0.1,localhost,::1",
                   NO_PROXY="127.0.0.1,localhost,::1", MALLOC_ARENA_MAX="1", LD_PRELOAD=str(shim),
                   UDP_COUNT_FILE=str(self.count_file))
        for var in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(var, None)
        self.cloud = cloud
        self.beats_before = len(cloud.heartbeats())
        self.samples = []
        self.proc = subprocess.Popen([args.bin, "--config", str(etc / "config.json"), "run"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def sent(self):
        try:
            return int(self.count_file.read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def wait_samples(self, count):
        while len(self.samples) < count:
            beats = len(self.cloud.heartbeats()) - self.beats_before
            while len(self.samples) < beats:
                s = proc_sample(self.proc.pid, self.log_dir, self.db)
                s["sent"], s["load"], s["sim_cpu"] = self.sent(), os.getloadavg()[0], cpu_ticks(self.sim_pid)
                self.samples.append(s)
            if self.proc.poll() is not None:
                raise SystemExit("the agent stopped with %s" % self.proc.returncode)
            time.sleep(0.1)

    def stop(self):
        stop_process(self.proc, signal.SIGINT, 60)

    def cycles(self, upses):
        """Per cycle between two samples: pass, window, datagrams per UPS, devices delivered, load."""
        beats = self.cloud.heartbeats()[self.beats_before:]
        delivered = {}
        for t in self.cloud.telemetry():
            if t["item"]["kind"] == 1:
                delivered.setdefault(t["item"]["ts_device"], set()).add(t["item"]["device_uid"])
        logged = passes(self.log_dir)
        hz = os.sysconf("SC_CLK_TCK")
        rows = []
        for i in range(min(len(self.samples) - 1, len(logged))):
            a, b = self.samples[i], self.samples[i + 1]
            rows.append(dict(logged[i], req=(b["sent"] - a["sent"]) / upses, load=b["load"],
                             cpu=(b["cpu_ticks"] - a["cpu_ticks"]) / hz, sim_cpu=(b["sim_cpu"] - a["sim_cpu"]) / hz,
                             devices=delivered.get(beats[i]["body"]["ts_device"], set())))
        return rows


def ideal_passes(args, cloud, relay, front, target, mode, shim, work):
    """The mean steady poll of one UPS alone behind the relay, answering and then fallen silent
    after identification: no pass of the fleet can be quicker than its slowest path's own poll."""
    cloud.set_config(heartbeat_interval_s=6)
    relay.silent.discard(front)
    run = AgentRun("ideal-" + mode, args, cloud, [target], mode, shim, work)
    try:
        run.wait_samples(4)
        relay.silence([front])
        silenced_at = len(run.samples)
        run.wait_samples(silenced_at + 3)
    finally:
        run.stop()
        relay.silent.discard(front)
    rows = run.cycles(1)
    mean = lambda some: sum(r["poll_ms"] for r in some) / len(some) / 1000
    return mean(rows[1:3]), mean(rows[silenced_at:silenced_at + 2])


def summarise(label, rows, answering, ideal_s):
    if not rows:
        print("%-26s no cycle measured" % label)
        return
    mean = lambda key: sum(r[key] for r in rows) / len(rows)
    pass_s = mean("poll_ms") / 1000
    complete = sum(1 for r in rows if answering <= r["devices"])
    windows = [r["window"] for r in rows if r["window"]]
    window = "%d..%d" % (min(w[0] for w in windows), max(w[1] for w in windows)) if windows else "not logged"
    print("%-26s pass %.2f s = %.2fx ideal (%.2f s), window %s, %.2f requests/UPS, every answering UPS "
          "read in %d/%d cycles, agent CPU %.2f s and simulator CPU %.2f s per cycle, load %.2f..%.2f" % (
              label, pass_s, pass_s / ideal_s, ideal_s, window, mean("req"), complete, len(rows), mean("cpu"),
              mean("sim_cpu"),
              min(r["load"] for r in rows), max(r["load"] for r in rows)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--near", type=int, default=200)
    ap.add_argument("--far", type=int, default=200)
    ap.add_argument("--delay", type=float, default=0.3, help="seconds the relay adds to each round trip")
    ap.add_argument("--silent-share", type=float, default=0.1)
    ap.add_argument("--interval", type=int, default=15)
    ap.add_argument("--cycles", type=int, default=3, help="cycles measured per phase")
    ap.add_argument("--modes", default="packed,per_object")
    ap.add_argument("--bin", default=str(ROOT / "build" / "release" / "ampvigil"))
    args = ap.parse_args()

    every = round(1 / args.silent_share)
    near_silent = [i for i in range(args.near) if i % every == 0]
    near_direct = [i for i in range(args.near) if i % every != 0]
    far_silent = [i for i in range(args.far) if i % every == 0]
    count = args.near + args.far
    work = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-paths-bench-"))
    os.chmod(work, 0o755)
    cloud = CloudEmulator(work / "cloud", agents=[("agent-1", "client-1", "secret-1")],
                          heartbeat_interval_s=args.interval)
    relays = []
    try:
        shim = build_shim(work)
        cloud.start()
        started = time.monotonic()
        with snmpsim_fleet(count, "fleet-ups-%03d", timeout=600) as (port, communities):
            print("snmpsim answers after %.0f s" % (time.monotonic() - started))
            far = DelayRelay(("127.0.0.1", port), args.far, args.delay, host="127.0.0.2")
            near = DelayRelay(("127.0.0.1", port), len(near_silent), 0.0, host="127.0.0.3")
            relays = [far, near]
            targets = [None] * count
            for i in near_direct:
                targets[i] = {"host": "127.0.0.1", "port": port, "community": communities[i]}
            for k, i in enumerate(near_silent):
                targets[i] = {"host": near.host, "port": near.ports[k], "community": communities[i]}
            for i in range(args.far):
                targets[args.near + i] = {"host": far.host, "port": far.ports[i], "community": communities[args.near + i]}
            everyone = {UID % i for i in range(count)}
            silenced = {UID % i for i in near_silent} | {UID % (args.near + i) for i in far_silent}
            print("== %d UPSes on loopback beside %d behind +%.0f ms; %d of them (%d near, %d far) fall silent "
                  "in the second phase; %d-s interval, %d cycles per phase, %s" % (
                      args.near, args.far, args.delay * 1000, len(silenced), len(near_silent), len(far_silent),
                      args.interval, args.cycles, load()))
            summary = []
            for mode in args.modes.split(","):
                ideal, ideal_silent = ideal_passes(args, cloud, far, far_silent[0], targets[args.near + far_silent[0]],
                                                   mode, shim, work)
                print("-- %s: one UPS alone behind the relay polls in %.2f s, and in %.2f s once silent (%s)" % (
                    mode, ideal, ideal_silent, load()))
                cloud.set_config(heartbeat_interval_s=args.interval)
                far.silent.clear()
                near.silent.clear()
                run = AgentRun("fleet-" + mode, args, cloud, targets, mode, shim, work, simulator_pid())
                try:
                    # the first cycle identifies every UPS; then the phase with everyone answering
                    run.wait_samples(2 + args.cycles)
                    far.silence(far_silent)
                    near.silence(range(len(near_silent)))
                    silenced_at = len(run.samples)
                    # the cycle under way when they fall silent is left out
                    run.wait_samples(silenced_at + 2 + args.cycles)
                finally:
                    run.stop()
                rows = run.cycles(count)
                print("%5s %8s %8s %11s %9s %8s %8s %6s" % (
                    "cycle", "pass ms", "req/UPS", "window", "devices", "CPU s", "sim CPU", "load"))
                for i, r in enumerate(rows):
                    window = "%d..%d" % r["window"] if r["window"] else "-"
                    print("%5d %8.0f %8.2f %11s %9d %8.2f %8.2f %6.2f" % (
                        i + 1, r["poll_ms"], r["req"], window, len(r["devices"]), r["cpu"], r["sim_cpu"], r["load"]))
                all_answering = rows[1:1 + args.cycles]
                some_silent = rows[silenced_at:silenced_at + args.cycles]
                summary.append((mode, all_answering, some_silent, ideal, ideal_silent))
            print("== summary (ideal: one UPS alone behind the relay in the same mode, answering or silent)")
            for mode, all_answering, some_silent, ideal, ideal_silent in summary:
                summarise("%s, all answering" % mode, all_answering, everyone, ideal)
                summarise("%s, %d silent" % (mode, len(silenced)), some_silent, everyone - silenced, ideal_silent)
    finally:
        for relay in relays:
            relay.close()
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
