"""Log set-up as seen from outside: the fallback to standard error, colour and the filter."""
import os
import pty
import re
import select
import subprocess

from agent_support import BIN, clean_env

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


def test_fallback_colours_stderr_only_on_a_terminal_and_never_with_no_color(agent, tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("x")
    agent.write_config(log_dir=str(blocker / "log"))
    for value, coloured in ((None, True), ("", True), ("1", False)):
        env = {} if value is None else {"NO_COLOR": value}
        # A pipe never gets colour codes, whatever NO_COLOR says.
        r = agent.run("service", "stop", env=env)
        assert FALLBACK in r.stderr
        assert "\x1b[" not in r.stderr, (value, r.stderr)
        status, text = run_on_terminal(["--config", str(agent.config_path), "service", "stop"], env)
        assert status == 0
        assert FALLBACK in text
        assert ("\x1b[" in text) == coloured, (value, text)


def test_stderr_stays_empty_when_not_a_terminal_and_the_file_is_usable(agent):
    r = agent.run("service", "stop", "-vv")
    assert r.stderr.endswith("systemctl enable --now ampvigil`.\n")
    assert r.stderr.count("\n") == 1
    assert agent.log_dir.is_dir()
    # A command that does log: the lines go to the file only; stderr holds just the error report.
    r = agent.run("run", "-vv")
    assert r.returncode == 1
    assert r.stderr.startswith("Error: agent is not enrolled")
    assert " INFO " not in r.stderr
    logged = "".join(f.read_text() for f in agent.log_files())
    assert "INFO ampvigil::source: source = mock" in logged


def run_on_terminal(args, env):
    """Runs the binary with standard error on a pseudo-terminal; returns (status, stderr text)."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([BIN, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave,
                            env=clean_env(**env))
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    return proc.wait(timeout=30), b"".join(chunks).decode("utf-8", "replace")


def test_terminal_gets_coloured_lines_unless_no_color(agent):
    # No identity: the run logs its start-up lines, then fails; enough to see the terminal layer.
    agent.write_config()
    for value, coloured in ((None, True), ("", True), ("1", False)):
        env = {} if value is None else {"NO_COLOR": value}
        status, text = run_on_terminal(["--config", str(agent.config_path)], env)
        assert status == 1
        assert "source = mock" in text
        assert ("\x1b[" in text) == coloured, (value, text)
    # The file never gets colour codes.
    assert all("\x1b[" not in f.read_text() for f in agent.log_files())


def test_log_file_name_format_and_levels(agent):
    agent.write_config()
    r = agent.run()  # not enrolled: logs start-up lines, then fails
    assert r.returncode == 1
    files = agent.log_files()
    assert [f.name for f in files] == ["ampvigil.log." + __import__("datetime").datetime.utcnow().strftime("%Y-%m-%d")]
    lines = files[0].read_text().splitlines()
    assert lines and all(LINE.match(l) for l in lines), lines
    assert any(l.endswith(" INFO ampvigil::source: source = mock") for l in lines)
    # A second start appends to the same file.
    agent.run()
    assert len(files[0].read_text().splitlines()) == 2 * len(lines)


def test_filter_variable_overrides_level_and_verbosity(agent):
    agent.write_config(log_level="debug")
    for args, env, expect_info in ((["-vv"], {"AMPVIGIL_LOG": "warn"}, False),
                                   ([], {"UPS_LOG_LEVEL": "warn"}, False),
                                   ([], {"UPS_LOG_LEVEL": "loud"}, True),
                                   (["-v"], {"UPS_LOG_LEVEL": "warn"}, True),
                                   ([], {"AMPVIGIL_LOG": "warn,ampvigil::source=info"}, True)):
        for f in agent.log_files():
            f.unlink()
        r = agent.run(*args, env=env)
        assert r.returncode == 1
        text = "".join(f.read_text() for f in agent.log_files())
        assert ("INFO ampvigil::source: source = mock" in text) == expect_info, (args, env, text)
