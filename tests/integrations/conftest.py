import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

# The sample projects hold failing tests on purpose: they run only in subprocesses.
collect_ignore = ["projects"]

PROJECTS = Path(__file__).parent / "projects"


def environment():
    """The environment for a subprocess, without options meant for this test run. The subprocess
    runs elsewhere: a relative PYTHONPATH (PYTHONPATH=python) is made absolute."""
    env = dict(os.environ)
    env.pop("PYTEST_ADDOPTS", None)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep))
    return env


@pytest.fixture
def run_pytest(tmp_path):
    """Runs pytest on a copy of a sample project in tmp_path, with `files` (name: text) added;
    returns (completed process, project directory)."""

    runs = iter(range(1000))

    def run(project, *arguments, files=None):
        directory = tmp_path / f"run{next(runs)}" / project
        shutil.copytree(PROJECTS / project, directory)
        for name, text in (files or {}).items():
            (directory / name).parent.mkdir(parents=True, exist_ok=True)
            (directory / name).write_text(text)
        completed = subprocess.run(
            [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *arguments],
            cwd=directory,
            env=environment(),
            capture_output=True,
            text=True,
            timeout=300,
        )
        return completed, directory

    return run
