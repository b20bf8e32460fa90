#!/usr/bin/env bash
# Installs quib as a user would, `pip install .` into a new virtual environment (built in pip's
# own isolated build environment, without the test-only extension), and runs the integration
# tests against that installation: the pytest plugin through its entry point, the Django and WSGI
# middleware.
#   scripts/install-check.sh          on Python 3.12
#   scripts/install-check.sh 3.9
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:-3.12}
python=$("$root/scripts/find-python.sh" "$version")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "== installing quib from $root into a new environment ($python)"
"$python" -m venv "$work/venv"
# pip warns about index locations of this machine's configuration that do not exist.
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check -c "$root/constraints.txt" \
  "$root[pytest,django]" flask pytest-xdist 2> >(grep -v "is ignored: it is neither" >&2)
echo "== integration tests against the installed package"
cd "$work"
"$work/venv/bin/python" -c 'import quib, _quib; print("quib from", quib.__file__)'
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/integrations"
