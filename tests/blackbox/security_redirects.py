"""Redirects of requests that carry a credential: the token request (client secret in its body)
and enrollment (the one-time code) follow a redirect only within the cloud's own origin. A
redirect to another origin (the emulator's second listener: same host, another port) is an
error naming that origin, never the secret, and the other origin receives nothing."""
from agent_support import enrolled


def origin_of(url):
    scheme, rest = url.split("://", 1)
    return scheme + "://" + rest.split("/", 1)[0]


def other_origin_requests(cloud, other):
    return [r for r in cloud.requests() if r["origin"] == origin_of(other)]


def test_the_token_request_is_not_sent_to_another_origin(agent, cloud):
    enrolled(agent, cloud)
    other = cloud.second_origin()
    cloud.fault("/oauth/token", status=307, empty=True, headers={"Location": other + "/oauth/token"}, times=5)
    r = agent.run(env={"SSL_CERT_FILE": cloud.ca_file}, timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: put_devices\n"), r.stderr
    assert "POST /oauth/token send" in r.stderr
    assert "refused to follow a redirect to another origin (%s)" % origin_of(other) in r.stderr
    assert "secret-1" not in r.stderr
    assert other_origin_requests(cloud, other) == []
    assert [r["path"] for r in cloud.requests()] == ["/oauth/token"]


def test_enrollment_is_not_sent_to_another_origin_but_follows_within_its_own(agent, cloud):
    agent.write_config(cloud_url=cloud.url)
    other = cloud.second_origin()
    cloud.fault("/v1/enroll", status=308, empty=True, headers={"Location": other + "/v1/enroll"})
    r = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert r.returncode == 1
    assert "refused to follow a redirect to another origin (%s)" % origin_of(other) in r.stderr
    assert "CODE-1" not in r.stderr
    assert other_origin_requests(cloud, other) == []
    assert not agent.identity_path.exists()

    # Within the origin the request is repeated, code and all, and the code was still unspent.
    cloud.clear_requests()
    cloud.fault("/v1/enroll", status=307, empty=True, headers={"Location": "/v1/enroll"})
    again = agent.run("enroll", "--code", "CODE-1", env={"SSL_CERT_FILE": cloud.ca_file})
    assert again.returncode == 0, again.stderr
    bodies = [r["body"] for r in cloud.requests() if r["path"] == "/v1/enroll"]
    assert len(bodies) == 2 and bodies[0] == bodies[1] and "CODE-1" in bodies[0]
