"""Durability of the outbox in the running agent: SIGKILL while items are queued, and at seeded
random moments while collecting and draining; the file stays intact and every queued item reaches
the cloud once after a restart."""
import random
import sqlite3
import time

from agent_support import enrolled, start, wait_for, stop, outbox_size


def test_queued_items_survive_sigkill_and_arrive_once(agent, cloud):
    enrolled(agent, cloud, max_events=100)
    cloud.fault("/v1/ingest", status=500, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 3, what="heartbeats while ingest fails")
    proc.kill()
    proc.wait(timeout=10)
    with sqlite3.connect(agent.buffer_path) as db:
        assert db.execute("PRAGMA journal_mode").fetchone()[0] == "wal"
        queued = [row[0] for row in db.execute("SELECT idempotency_key FROM outbox")]
    assert queued
    # After the restart heartbeats fail, so no new sample replaces (coalesces) the queued ones:
    # what reaches the cloud is exactly what was queued before the kill.
    cloud.clear_faults()
    cloud.fault("/v1/heartbeat", status=503, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: set(queued) <= {t["item"]["idempotency_key"] for t in cloud.telemetry()},
             what="queued items delivered")
    stop(proc)
    keys = [t["item"]["idempotency_key"] for t in cloud.telemetry()]
    assert len(keys) == len(set(keys))


def test_kills_at_random_moments_lose_nothing_queued(agent, cloud):
    enrolled(agent, cloud)
    rng = random.Random(20261215)
    # Slow ingest answers, so some kills land while a batch is in flight.
    cloud.fault("/v1/ingest", delay_s=0.3, times=100000)
    for _ in range(6):
        proc = start(agent, cloud)
        time.sleep(rng.uniform(0.2, 2.0))
        proc.kill()
        proc.wait(timeout=10)
        if agent.buffer_path.exists():
            with sqlite3.connect(agent.buffer_path) as db:
                assert db.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    # A last run that cannot deliver, so items are certainly queued when it is killed.
    cloud.clear_faults()
    cloud.fault("/v1/ingest", status=500, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: outbox_size(agent) > 0, what="queued items")
    time.sleep(rng.uniform(0.0, 1.0))
    proc.kill()
    proc.wait(timeout=10)
    with sqlite3.connect(agent.buffer_path) as db:
        queued = {row[0] for row in db.execute("SELECT idempotency_key FROM outbox")}
    assert queued
    # With heartbeats failing nothing new is collected, so nothing coalesces the queued items away.
    cloud.clear_faults()
    cloud.fault("/v1/heartbeat", status=503, times=100000)
    proc = start(agent, cloud)
    wait_for(lambda: queued <= {t["item"]["idempotency_key"] for t in cloud.telemetry()},
             what="queued items delivered")
    wait_for(lambda: outbox_size(agent) == 0, what="an empty outbox")
    code, _, _ = stop(proc)
    assert code == 0

