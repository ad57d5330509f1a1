"""Delivery of the whole agent against the cloud emulator: ingest failures back off across cycles
and recover, permanently rejected items are dropped with one warning each."""
import json
import sqlite3

from agent_support import enrolled, start, wait_for, log_lines, stop, ingest_cycles


def test_failing_ingest_backs_off_across_cycles_then_recovers(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", status=500, times=3)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), timeout=30, what="delivery after the failures")
    stop(proc)
    # Failures in cycles 1, 2 and 4 skip 0, 1 and 3 drains; the attempt in cycle 8 succeeds.
    assert ingest_cycles(cloud)[:4] == [1, 2, 4, 8]
    warnings = [line for line in log_lines(agent) if "drain ingest failed; leaving batch and backing off" in line]
    assert [line.split("streak=")[1] for line in warnings] == ["1 skip=0", "2 skip=1", "3 skip=3"]
    assert all("error=POST /v1/ingest status" in line for line in warnings)


def test_permanently_rejected_items_are_dropped_with_a_warning(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "schema_mismatch"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), what="delivery after the rejected batch")
    stop(proc)
    batches = [json.loads(r["body"]) for r in cloud.requests() if r["path"] == "/v1/ingest"]
    rejected = {item["idempotency_key"] for item in batches[0]["items"]}
    assert rejected
    delivered = {t["item"]["idempotency_key"] for t in cloud.telemetry()}
    assert not rejected & delivered
    assert not rejected & {item["idempotency_key"] for b in batches[1:] for item in b["items"]}
    warned = {line.split("idempotency_key=")[1].split(" ")[0] for line in log_lines(agent)
              if "cloud permanently rejected item; dropping" in line and "reason=schema_mismatch" in line}
    assert warned == rejected
    with sqlite3.connect(agent.buffer_path) as db:
        left = {row[0] for row in db.execute("SELECT idempotency_key FROM outbox")}
    assert not rejected & left

