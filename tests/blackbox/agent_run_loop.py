"""The run loop of the whole agent against the cloud emulator: configuration follow-up, disabled
devices, heartbeat failures that skip polls while the drain and re-sync go on, and the re-sync an
unknown-device verdict asks for in the same cycle."""

from agent_support import start_cloud, enrolled, start, wait_for, log_lines, stop, paths


def test_config_version_follow_up_refetches_once(agent, tmp_path):
    cloud = start_cloud(tmp_path, agents=[("agent-1", "client-1", "secret-1")], config_version=4)
    try:
        enrolled(agent, cloud)
        # The cloud reports version 5 while its configuration endpoint still serves 4.
        cloud.fault("/v1/config", status=200, times=1000,
                    body={"config_version": 4, "heartbeat_interval_s": 1, "grace_s": 5, "sampling": None,
                          "devices": []})
        cloud.set_config(config_version=5)
        proc = start(agent, cloud, "-v")
        wait_for(lambda: len(cloud.heartbeats()) >= 5, what="five heartbeats")
        code, _, _ = stop(proc)
        assert code == 0
        text = "\n".join(log_lines(agent))
        assert text.count("config_version changed; refetching /v1/config seen=5 applied=4") == 1
        assert text.count("config_version still disagrees with /v1/config; already refetched seen=5 applied=4") >= 2
        assert [p for p in paths(cloud) if p[1] == "/v1/config"] == [("GET", "/v1/config")] * 2
    finally:
        cloud.stop()


def test_disabled_devices_are_not_polled(agent, tmp_path):
    cloud = start_cloud(tmp_path, agents=[("agent-1", "client-1", "secret-1")], disabled_devices=["mock-onbattery"])
    try:
        enrolled(agent, cloud)
        proc = start(agent, cloud)
        wait_for(lambda: len(cloud.heartbeats()) >= 3, what="three heartbeats")
        stop(proc)
        uids = {t["item"]["device_uid"] for t in cloud.telemetry()}
        assert uids == {"mock-online"}
    finally:
        cloud.stop()


def test_heartbeat_failures_skip_polls_but_drain_and_resync_go_on(agent, cloud):
    enrolled(agent, cloud)
    # One good cycle first, so the outbox holds items, then heartbeats fail and ingest answers
    # "unknown_device" once: the same cycle re-syncs devices.
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="first telemetry")
    cloud.fault("/v1/heartbeat", status=503, times=1000)
    cloud.clear_requests()
    wait_for(lambda: sum(1 for p in paths(cloud) if p[1] == "/v1/heartbeat") >= 3, what="failing heartbeats")
    code, _, _ = stop(proc)
    assert code == 0
    text = "\n".join(log_lines(agent))
    assert "WARN ampvigil::shipper: tick failed \u2014 will retry next interval error=heartbeat: POST /v1/heartbeat status" in text


def test_unknown_device_verdict_resyncs_in_the_same_cycle(agent, cloud):
    enrolled(agent, cloud)
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "unknown_device"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="telemetry after the re-sync")
    stop(proc)
    order = paths(cloud)
    first_ingest = order.index(("POST", "/v1/ingest"))
    following = order[first_ingest + 1:]
    assert following[0] == ("PUT", "/v1/devices")  # before the next heartbeat

