"""Two cards that keep their factory name: each is declared under a uid of its own, and when one
falls silent the other keeps its uid across a restart of the agent, because the clash is remembered
beside the outbox. `check` shows the same uids and leaves that memory unwritten."""
import json

from agent_support import enrolled, start, start_cloud, stop, wait_for
from snmp_fleet_support import DelayRelay, snmpsim_fleet


def test_a_card_keeps_its_uid_while_its_namesake_is_down(agent, tmp_path):
    with snmpsim_fleet(2, "factory-card") as (port, communities):
        relay = DelayRelay(("127.0.0.1", port), 1, 0.0)
        cloud = start_cloud(tmp_path, enrollment_codes=[], agents=[("agent-1", "client-1", "secret-1")],
                            heartbeat_interval_s=2)
        try:
            targets = [{"host": "127.0.0.1", "port": port, "community": communities[0]},
                       {"host": relay.host, "port": relay.ports[0], "community": communities[1]}]
            enrolled(agent, cloud, source="snmp", snmp={"targets": targets})
            near = "snmp:sysname:factory-card@127.0.0.1:%d" % port
            far = "snmp:sysname:factory-card@%s:%d" % (relay.host, relay.ports[0])

            memory = agent.buffer_path.parent / (agent.buffer_path.name + ".snmp-uids.json")
            r = agent.run("check", "--json", env={"SSL_CERT_FILE": cloud.ca_file}, timeout=120)
            assert sorted(row["device_uid"] for row in json.loads(r.stdout)["devices"]) == sorted([near, far]), r.stdout
            assert not memory.exists()  # check writes nothing

            def sampled():
                return {t["item"]["device_uid"] for t in cloud.telemetry() if t["item"]["kind"] == 1}
            proc = start(agent, cloud)
            wait_for(lambda: {near, far} <= sampled(), timeout=60, what="samples of both cards")
            code, _, err = stop(proc)
            assert code == 0, err
            remembered = json.loads(memory.read_text())
            assert remembered["version"] == 2
            # Each target by host, port and rank there; never a community.
            assert remembered["clashes"] == {"snmp:sysname:factory-card": sorted(
                ["127.0.0.1:%d#0" % port, "%s:%d#0" % (relay.host, relay.ports[0])])}, remembered

            relay.silence([0])
            seen = len(cloud.telemetry())
            proc = start(agent, cloud)
            wait_for(lambda: len([t for t in cloud.telemetry()[seen:] if t["item"]["device_uid"] == near]) >= 2,
                     timeout=60, what="two samples of the answering card after the restart")
            code, _, err = stop(proc)
            assert code == 0, err
            after = {t["item"]["device_uid"] for t in cloud.telemetry()[seen:] if t["item"]["kind"] == 1}
            assert after == {near}  # never the bare factory name, and nothing from the silent card
        finally:
            cloud.stop()
            relay.close()
