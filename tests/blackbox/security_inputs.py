"""Hostile or broken files met at start-up: a configuration or identity path that is a link to
/dev/zero, a FIFO, an oversized file or a directory ends every command that reads it at once,
with an error naming the path and the reason, before logging or any other work starts; an
outbox that is another program's table, has a damaged page or is no database at all stops
`run` at start-up. The agent runs with its memory bounded, so a regression that reads without
bound fails here instead of exhausting the machine."""
import os
import resource
import sqlite3

import pytest

from agent_support import BIN, enrolled

CONFIG_LIMIT = 512 * 1024
IDENTITY_LIMIT = 8 * 1024


MEMORY_LIMIT_MB = 2048


def _sanitized():
    """Whether the binary under test is built with AddressSanitizer, whose shadow memory does not
    fit under an address-space limit."""
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


SANITIZED = _sanitized()


def run_limited(agent, *args, env=None):
    """Runs the agent with its memory bounded: an address-space limit, or for a sanitized build
    the sanitizer's own RSS limit."""
    env = dict(env or {})
    if SANITIZED:
        options = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (options + ":" if options else "") + "hard_rss_limit_mb=%d" % MEMORY_LIMIT_MB
        return agent.run(*args, env=env, timeout=30)

    def limit():
        size = MEMORY_LIMIT_MB << 20
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    return agent.run(*args, env=env, timeout=30, preexec_fn=limit)


def report(outer, cause):
    return "Error: %s\n\nCaused by:\n    %s\n" % (outer, cause)


def too_large(limit):
    return "%d bytes, more than the %d bytes such a file may have" % (limit + 1, limit)


BAD_FILES = {
    "link to /dev/zero": (lambda p, limit: p.symlink_to("/dev/zero"),
                          lambda limit: "not a regular file but a character device"),
    "FIFO": (lambda p, limit: os.mkfifo(p), lambda limit: "not a regular file but a FIFO"),
    "oversized file": (lambda p, limit: p.write_text(" " * (limit + 1)), too_large),
    "directory": (lambda p, limit: p.mkdir(), lambda limit: "Is a directory (os error 21)"),
}


@pytest.mark.parametrize("kind", BAD_FILES)
@pytest.mark.parametrize("command", [["run"], ["enroll", "--code", "CODE-1"]])
def test_a_bad_configuration_file_ends_the_command_at_once(agent, kind, command):
    make, reason = BAD_FILES[kind]
    agent.config_path.parent.mkdir(parents=True)
    make(agent.config_path, CONFIG_LIMIT)
    r = run_limited(agent, *command)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == report("reading config file %s" % agent.config_path, reason(CONFIG_LIMIT))


@pytest.mark.parametrize("kind", BAD_FILES)
@pytest.mark.parametrize("command", [["run"], ["service", "run"], ["enroll", "--code", "CODE-1"]])
def test_a_bad_identity_file_ends_the_command_before_any_work(agent, cloud, kind, command):
    make, reason = BAD_FILES[kind]
    agent.write_config(cloud_url=cloud.url)
    make(agent.identity_path, IDENTITY_LIMIT)
    r = run_limited(agent, *command, env={"SSL_CERT_FILE": cloud.ca_file})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == report("reading identity file %s" % agent.identity_path, reason(IDENTITY_LIMIT))
    assert not agent.log_dir.exists()
    assert not agent.buffer_path.exists()
    assert cloud.requests() == []


def foreign_table(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE outbox (id INTEGER PRIMARY KEY, message TEXT)")
        db.execute("INSERT INTO outbox (message) VALUES ('hello')")


def damaged_page(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, idempotency_key TEXT UNIQUE NOT NULL,"
                   " kind INTEGER NOT NULL, device_uid TEXT, ts_device TEXT, payload TEXT NOT NULL,"
                   " created_at TEXT NOT NULL, reject_count INTEGER NOT NULL DEFAULT 0)")
        db.executemany("INSERT INTO outbox (idempotency_key, kind, device_uid, ts_device, payload, created_at)"
                       " VALUES (?, 2, 'd', 't', ?, 'c')", [("key-%d" % i, "x" * 300) for i in range(200)])
    size = path.stat().st_size
    with open(path, "r+b") as f:
        f.seek(size - 4096)
        f.write(b"\xa5" * 4096)


def not_a_database(path):
    path.write_bytes(b"g" * 4096)


@pytest.mark.parametrize("make,cause", [
    (foreign_table, "checking outbox table"),
    (damaged_page, "checking database integrity"),
    (not_a_database, "creating outbox table"),
])
def test_a_damaged_outbox_stops_run_at_start_up(agent, cloud, make, cause):
    enrolled(agent, cloud)
    make(agent.buffer_path)
    r = agent.run(env={"SSL_CERT_FILE": cloud.ca_file}, timeout=60)
    assert r.returncode == 1
    assert r.stderr.startswith("Error: opening telemetry buffer\n\nCaused by:\n    0: %s\n    1: " % cause), r.stderr
    assert cloud.requests() == []
