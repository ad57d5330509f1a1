"""What the agent writes to its log where outside text or secrets are involved: no client secret,
enrollment code or token at trace level, and text from the cloud cannot forge log lines."""
import json

from agent_support import enrolled, start, wait_for, log_lines, stop


def test_no_secret_reaches_the_log_even_at_trace_level(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    env = {"SSL_CERT_FILE": cloud.ca_file, "AMPVIGIL_LOG": "trace"}
    r = agent.run("enroll", "--code", "CODE-1", env=env)
    assert r.returncode == 0, r.stderr
    secret = json.loads(agent.identity_path.read_text())["client_secret"]
    proc = start(agent, cloud, env={"AMPVIGIL_LOG": "trace"})
    wait_for(lambda: len(cloud.telemetry()) >= 2, what="telemetry")
    code, out, err = stop(proc)
    assert code == 0, err
    tokens = {value.split(" ", 1)[1] for req in cloud.requests() for name, value in req["headers"]
              if name.lower() == "authorization" and value.startswith("Bearer ")}
    assert tokens
    text = "\n".join(log_lines(agent)) + r.stdout + r.stderr + out + err
    assert "INFO ampvigil::shipper:" in text
    for value in [secret, "CODE-1", *tokens]:
        assert value not in text


def test_text_from_the_cloud_cannot_forge_log_lines(agent, cloud):
    enrolled(agent, cloud)
    forged = "2026-01-01T00:00:00.000000Z ERROR ampvigil: forged"
    cloud.fault("/v1/ingest", verdict={"status": 3, "reason": "bad\n" + forged + "\x1b[31m"}, times=1)
    proc = start(agent, cloud)
    wait_for(lambda: cloud.telemetry(), what="delivery after the rejected batch")
    stop(proc)
    lines = log_lines(agent)
    assert not any(line.startswith("2026-01-01T00:00:00") for line in lines)
    assert not any("\x1b" in line for line in lines)
    warned = [line for line in lines if "cloud permanently rejected item; dropping" in line]
    assert warned and all(line.endswith("reason=bad\\n" + forged + "\\x1b[31m") for line in warned)

