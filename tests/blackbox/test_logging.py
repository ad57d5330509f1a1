"""Log set-up as seen from outside: the fallback to standard error, colour and the filter."""
import os
import pty
import re
import select
import subprocess

from conftest import BIN, clean_env

LINE = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) "
                  r"ampvigil(::[a-z_:]+)?: .*$")
FALLBACK = "could not create log directory; logging to stderr only"


def test_uncreatable_log_directory_falls_back_to_stderr_with_the_warning_first(agent, tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    agent.write_config(log_dir=str(blocker / "log"))
    r = agent.run("service", "stop", env={"NO_COLOR": "1"})
    assert r.returncode == 0
    first = r.stderr.splitlines()[0]
    assert LINE.match(first), first
    assert f" WARN ampvigil::logging: {FALLBACK} dir={blocker / 'log'} error=" in first
    assert "\x1b[" not in r.stderr


def test_fallback_colours_stderr_unless_no_color_is_set(agent, tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    agent.write_config(log_dir=str(blocker / "log"))
    for value, coloured in ((None, True), ("", True), ("1", False)):
        env = {} if value is None else {"NO_COLOR": value}
        r = agent.run("service", "stop", env=env)
        assert ("\x1b[" in r.stderr) == coloured, (value, r.stderr)


def test_stderr_stays_empty_when_not_a_terminal_and_the_file_is_usable(agent):
    r = agent.run("service", "stop", "-vv")
    assert r.stderr.endswith("systemctl enable --now ampvigil`.\n")
    assert r.stderr.count("\n") == 1
    assert agent.log_dir.is_dir()
