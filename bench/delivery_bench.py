#!/usr/bin/python3
"""The whole agent (`ampvigil run`) polling many simulated UPSes (one snmpsim process, one
endpoint per UPS) against the cloud emulator. Prints one row per cycle: poll, enqueue and drain
times, ingest calls, distinct devices delivered from that cycle's tick, CPU seconds, RSS and peak
RSS, bytes written by the agent (outbox only: the log's growth subtracted) and the journal size.
Then, optionally, the cloud's ingest fails for a while (some UPSes change state meanwhile, so
events pile up besides the samples) and heals: cycles until the backlog is gone.
Prints figures; asserts nothing.

  bench/delivery_bench.py [--upses 1000] [--interval 20] [--cycles 6] [--outage 600] [--bin PATH]
  bench/delivery_bench.py --upses 2 --interval 1 --cycles 30 --outage 0 --log-level warn   (flash wear)

The agent logs at debug level so its own timings can be read from the log; an agent that does
not log them shows "-" there.
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "cloud-emulator"))
sys.path.insert(0, str(ROOT / "tools" / "snmp-fleet"))
from cloud_emulator_control import CloudEmulator  # noqa: E402
from snmp_fleet import stop_process  # noqa: E402

PROFILE = ROOT / "tests" / "fixtures" / "snmp" / "ups-online.snmprec"
SYSNAME = "1.3.6.1.2.1.1.5.0"
OUTPUT_SOURCE = "1.3.6.1.2.1.33.1.4.1.0"  # 3 normal, 5 battery
FIELD = re.compile(r" (\w+)=(\S*)")


def oid_key(record):
    return [int(p) for p in record.split("|")[0].split(".")]


def write_profile(path, index, on_battery=False):
    lines = [line for line in PROFILE.read_text().splitlines()
             if not line.startswith(SYSNAME + "|") and not line.startswith(OUTPUT_SOURCE + "|")]
    lines += ["%s|4|bench-ups-%04d" % (SYSNAME, index), "%s|2|%d" % (OUTPUT_SOURCE, 5 if on_battery else 3)]
    before = path.stat().st_mtime if path.exists() else 0
    path.write_text("\n".join(sorted(lines, key=oid_key)) + "\n")
    # snmpsim re-reads a file when its whole-second modification time changes.
    stamp = max(time.time(), before + 2)
    os.utime(path, (stamp, stamp))


def start_simulator(work, upses):
    data, cache = work / "sim" / "data" / "public", work / "sim" / "cache"
    data.mkdir(parents=True)
    cache.mkdir(parents=True)
    files = []
    for i in range(upses):
        files.append(data / ("1.3.6.1.6.1.1.%d.snmprec" % i))
        write_profile(files[-1], i)
    subprocess.run(["chmod", "-R", "a+rX", str(work)], check=True)
    os.chmod(cache, 0o777)
    base = 20000 + int.from_bytes(os.urandom(2), "big") % 20000
    user = ["--process-user=nobody", "--process-group=nogroup"] if os.getuid() == 0 else []
    sim = subprocess.Popen(["snmpsimd", "--v2c-arch", "--data-dir=%s" % data.parent, "--cache-dir=%s" % cache,
                            "--logging-method=null", *user,
                            *["--agent-udpv4-endpoint=127.0.0.1:%d" % (base + i) for i in range(upses)]],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started = time.monotonic()
    while subprocess.run(["snmpget", "-v2c", "-c", "public", "-t", "1", "-r", "0", "127.0.0.1:%d" % (base + upses - 1),
                          SYSNAME], capture_output=True).returncode != 0:
        if sim.poll() is not None or time.monotonic() - started > 600:
            raise SystemExit("snmpsim did not answer (exit status %s)" % sim.poll())
        time.sleep(1)
    print("snmpsim answers after %.0f s" % (time.monotonic() - started), file=sys.stderr)
    targets = [{"host": "127.0.0.1", "port": base + i} for i in range(upses)]
    return sim, files, targets


def proc_sample(pid, log_dir, db):
    io = dict(line.split(": ") for line in pathlib.Path("/proc/%d/io" % pid).read_text().splitlines())
    stat = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    status = dict(line.split(":", 1) for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines())
    logs = sum(f.stat().st_size for f in log_dir.glob("*")) if log_dir.exists() else 0
    wal = pathlib.Path(str(db) + "-wal")
    return {
        "t": time.monotonic(),
        "write_bytes": int(io["write_bytes"]),
        "cpu_ticks": int(stat[11]) + int(stat[12]),
        "rss_kb": int(status["VmRSS"].split()[0]),
        "hwm_kb": int(status["VmHWM"].split()[0]),
        "log_bytes": logs,
        "wal_bytes": wal.stat().st_size if wal.exists() else 0,
    }


def log_records(log_dir):
    records = []
    for f in sorted(log_dir.glob("ampvigil.log*")):
        for line in f.read_text(errors="replace").splitlines():
            for message in ("devices polled", "tick items queued", "drain finished"):
                if ": %s " % message in line or line.endswith(": " + message):
                    records.append((message, dict(FIELD.findall(line))))
    return records


def per_cycle_log(log_dir):
    """Poll, enqueue and drain figures grouped by cycle (a cycle starts with its poll pass)."""
    cycles = []
    for message, fields in log_records(log_dir):
        if message == "devices polled":
            cycles.append({"poll_ms": fields.get("ms")})
        elif cycles and message == "tick items queued":
            cycles[-1]["enqueue_ms"] = fields.get("ms")
        elif cycles and message == "drain finished":
            cycles[-1]["drain_ms"] = fields.get("ms")
            cycles[-1]["batches"] = fields.get("batches")
    return cycles


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--upses", type=int, default=1000)
    ap.add_argument("--interval", type=int, default=20)
    ap.add_argument("--cycles", type=int, default=6, help="healthy cycles measured before the outage")
    ap.add_argument("--outage", type=int, default=600, help="seconds of failing ingest (0: none)")
    ap.add_argument("--log-level", default="debug",
                    help="the agent's log level; below debug its timings are not logged")
    ap.add_argument("--flip", type=int, default=100, help="UPSes that change state each minute of the outage")
    built = next((p for p in (ROOT / "build" / "release" / "src" / "ampvigil", ROOT / "build" / "release" / "ampvigil")
                  if p.exists()), None)
    ap.add_argument("--bin", default=os.environ.get("AMPVIGIL_BIN", str(built)))
    args = ap.parse_args()

    work = pathlib.Path(tempfile.mkdtemp(prefix="ampvigil-delivery-bench-"))
    os.chmod(work, 0o755)
    sim = agent = None
    cloud = CloudEmulator(work / "cloud", agents=[("agent-1", "client-1", "secret-1")],
                          heartbeat_interval_s=args.interval)
    try:
        cloud.start()
        sim, files, targets = start_simulator(work, args.upses)
        etc = work / "etc"
        etc.mkdir()
        (etc / "identity.json").write_text(json.dumps(
            {"agent_id": "agent-1", "client_id": "client-1", "client_secret": "secret-1"}))
        db, log_dir = etc / "buffer.db", work / "log"
        (etc / "config.json").write_text(json.dumps({
            "cloud_url": cloud.url, "identity_path": str(etc / "identity.json"), "buffer_path": str(db),
            "log_dir": str(log_dir), "log_level": args.log_level, "source": "snmp", "snmp": {"targets": targets}}))
        env = dict(os.environ, SSL_CERT_FILE=str(cloud.ca_file), no_proxy="127.0.0.1,localhost,::1",
                   NO_PROXY="127.0.0.1,localhost,::1")
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        agent = subprocess.Popen([args.bin, "--config", str(etc / "config.json"), "run"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        samples = []  # one per heartbeat seen, taken as soon as it is seen

        def watch_until(done):
            while not done():
                beats = len(cloud.heartbeats())
                while len(samples) < beats:
                    samples.append(proc_sample(agent.pid, log_dir, db))
                if agent.poll() is not None:
                    raise SystemExit("the agent stopped with %s" % agent.returncode)
                time.sleep(0.1)

        total = args.cycles + 1
        watch_until(lambda: len(samples) >= total + 1)
        healthy = len(samples)

        heal_at = None
        if args.outage > 0:
            cloud.fault("/v1/ingest", status=500, times=1000000)
            end = time.monotonic() + args.outage
            flips = 0
            next_flip = time.monotonic() + 60
            while time.monotonic() < end:
                watch_until(lambda: True)
                if time.monotonic() >= next_flip and args.flip:
                    flips += 1
                    for i in range(min(args.flip, args.upses)):
                        write_profile(files[i], i, on_battery=flips % 2 == 1)
                    next_flip += 60
                time.sleep(0.5)
            cloud.clear_faults()
            heal_at = len(cloud.heartbeats())
            depth = lambda: [b["body"]["agent"]["buffer_depth"] for b in cloud.heartbeats()]
            watch_until(lambda: len(depth()) > heal_at and depth()[-1] == 0 or len(depth()) > heal_at + 40)

        agent.send_signal(signal.SIGINT)
        agent.wait(timeout=60)
        agent = None

        beats = cloud.heartbeats()
        delivered = {}
        for t in cloud.telemetry():
            if t["item"]["kind"] == 1:
                delivered.setdefault(t["item"]["ts_device"], set()).add(t["item"]["device_uid"])
        logged = per_cycle_log(log_dir)
        hz = os.sysconf("SC_CLK_TCK")
        print("ampvigil run (%s): %d simulated UPSes over SNMP, %d-s interval" % (args.bin, args.upses, args.interval))
        print("%5s %8s %8s %8s %7s %9s %8s %8s %9s %9s %10s %10s %9s" % (
            "cycle", "poll ms", "enq ms", "drain ms", "ingest", "devices", "work s", "CPU s", "RSS KiB",
            "peak KiB", "written B", "B/device", "WAL B"))

        def row(i):
            a, b = samples[i], samples[i + 1]
            log = logged[i] if i < len(logged) else {}
            written = (b["write_bytes"] - a["write_bytes"]) - max(0, b["log_bytes"] - a["log_bytes"])
            devices = len(delivered.get(beats[i]["body"]["ts_device"], ()))
            print("%5d %8s %8s %8s %7s %9d %8.2f %8.3f %9d %9d %10d %10.0f %9d" % (
                i + 1, log.get("poll_ms", "-"), log.get("enqueue_ms", "-"), log.get("drain_ms", "-"),
                log.get("batches", "-"), devices, max(0.0, b["t"] - a["t"] - args.interval),
                (b["cpu_ticks"] - a["cpu_ticks"]) / hz, b["rss_kb"], b["hwm_kb"], written,
                written / args.upses, b["wal_bytes"]))

        # The first cycle includes the identification pass; it is shown but not averaged.
        for i in range(healthy - 1):
            row(i)
        steady = range(1, healthy - 1)
        if steady:
            cpu = sum(samples[i + 1]["cpu_ticks"] - samples[i]["cpu_ticks"] for i in steady) / hz / len(steady)
            wrote = sum((samples[i + 1]["write_bytes"] - samples[i]["write_bytes"])
                        - max(0, samples[i + 1]["log_bytes"] - samples[i]["log_bytes"]) for i in steady) / len(steady)
            full = sum(1 for i in steady if len(delivered.get(beats[i]["body"]["ts_device"], ())) == args.upses)
            print("cycles 2..%d: CPU %.3f s/cycle, %.0f bytes written/cycle (%.0f per device), "
                  "all %d devices delivered in %d of %d cycles" % (
                      healthy - 1, cpu, wrote, wrote / args.upses, args.upses, full, len(steady)))
        if heal_at is not None:
            print("outage of %d s (ingest failing), healed before cycle %d; after healing:" % (args.outage, heal_at + 1))
            for i in range(max(heal_at - 1, healthy - 1), len(samples) - 1):
                row(i)
            depths = [b["body"]["agent"]["buffer_depth"] for b in beats]
            peak = max(depths[healthy:heal_at + 1] or [0])
            gone = next((i for i in range(heal_at, len(depths)) if depths[i] == 0), None)
            if gone is None:
                print("backlog (peak %d items) not gone within %d cycles" % (peak, len(depths) - heal_at))
            else:
                print("backlog of up to %d items gone %d cycles after healing (cycle %d reported an empty outbox)" % (
                    peak, gone - heal_at, gone + 1))
    finally:
        if agent is not None:
            agent.kill()
            agent.wait()
        if sim is not None:
            stop_process(sim)
        cloud.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
