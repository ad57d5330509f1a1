"""Shared fixtures for black-box tests of the built agent binary."""
import json
import os
import pathlib
import subprocess

import pytest

BIN = os.environ.get("AMPVIGIL_BIN", str(pathlib.Path(__file__).resolve().parents[2] / "build/release/ampvigil"))
SOURCE_DIR = pathlib.Path(os.environ.get("AMPVIGIL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def clean_env(**extra):
    """The process environment without the agent's own variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("UPS_") and k not in ("AMPVIGIL_LOG", "NO_COLOR", "SSL_CERT_FILE")}
    # Every peer of these tests is on loopback: never through a proxy the machine may configure.
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1"
    env.update({k: str(v) for k, v in extra.items()})
    return env


class Agent:
    """Runs the binary with a configuration whose every path lies in a temporary directory."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.config_path = root / "etc" / "config.json"
        self.log_dir = root / "log"
        self.identity_path = root / "etc" / "identity.json"
        self.buffer_path = root / "etc" / "buffer.db"

    def write_config(self, **values):
        doc = {
            "log_dir": str(self.log_dir),
            "identity_path": str(self.identity_path),
            "buffer_path": str(self.buffer_path),
        }
        doc.update(values)
        self.config_path.parent.mkdir(parents=True, exist_ok=True)
        self.config_path.write_text(json.dumps(doc))
        return self.config_path

    def run(self, *args, env=None, timeout=60, config=True, **kwargs):
        argv = [BIN]
        if config:
            if not self.config_path.exists():
                self.write_config()
            argv += ["--config", str(self.config_path)]
        argv += list(args)
        return subprocess.run(argv, capture_output=True, text=True, timeout=timeout,
                              env=clean_env(**(env or {})), **kwargs)

    def log_files(self):
        return sorted(self.log_dir.glob("ampvigil.log.*")) if self.log_dir.exists() else []


@pytest.fixture
def agent(tmp_path):
    return Agent(tmp_path)
