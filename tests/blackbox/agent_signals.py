"""Signals the agent meets in ordinary life: SIGTERM (kill, container runtimes, a shutdown's final
pass) stops it as gracefully as Ctrl-C does, with both shutdown lines, the log flushed and exit 0;
SIGPIPE, from a standard error whose reader has gone, is ignored."""
import os
import signal
import subprocess

from agent_support import BIN, clean_env, enrolled, log_lines, start, stop, wait_for


def test_sigterm_stops_the_run_gracefully(agent, cloud):
    enrolled(agent, cloud)
    proc = start(agent, cloud)
    wait_for(lambda: len(cloud.heartbeats()) >= 2, what="two heartbeats")
    code, out, err = stop(proc, signal.SIGTERM)
    assert (code, out, err) == (0, "", "")
    lines = log_lines(agent)
    text = "\n".join(lines)
    assert "INFO ampvigil: SIGTERM received; initiating graceful shutdown" in text
    assert "ctrl-c received" not in text
    assert "INFO ampvigil::shipper: shutdown requested" in text
    assert lines[-1].endswith("INFO ampvigil: agent stopped")


def test_a_standard_error_without_reader_does_not_kill_the_agent(agent, cloud, tmp_path):
    # The log directory cannot be created, so every line goes to standard error: a pipe whose
    # reading end is already closed.
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    enrolled(agent, cloud, log_dir=str(blocker / "log"))
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        hint = subprocess.run([BIN, "--config", str(agent.config_path), "service", "stop"], stdout=subprocess.PIPE,
                              stderr=write_end, env=clean_env(), timeout=30)
        assert hint.returncode == 0
        proc = subprocess.Popen([BIN, "--config", str(agent.config_path), "run"], stdout=subprocess.PIPE,
                                stderr=write_end, env=clean_env(SSL_CERT_FILE=cloud.ca_file))
    finally:
        os.close(write_end)
    try:
        wait_for(lambda: len(cloud.heartbeats()) >= 2, what="two heartbeats")
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
