#!/usr/bin/env bash
# Builds the engine with AddressSanitizer and UndefinedBehaviorSanitizer into .venvs/X.Y-asan (a
# debug build of its own, beside the release one) and runs the test suite under it.
#   scripts/sanitize.sh            Python 3.12, every suite
#   scripts/sanitize.sh 3.11 tests/values
# Every report, of the test process or of any program a test starts, lands in a log file of its
# own under build/X.Y-asan/reports; the test during which it appeared fails (tests/conftest.py),
# and the run exits non-zero whenever a report was written, whatever pytest said.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:-3.12}
shift || true
QUIB_ENV_NAME="$version-asan" QUIB_SANITIZE=ON QUIB_BUILD_TYPE=Debug QUIB_TESTING=ON "$root/scripts/dev-env.sh" "$version"
python="$root/.venvs/$version-asan/bin/python"
reports="$root/build/$version-asan/reports"
rm -rf "$reports"
mkdir -p "$reports"
export QUIB_SANITIZER_REPORTS="$reports"
# UndefinedBehaviorSanitizer's runtime is a library of its own whose reports ignore log_path; every
# interpreter of this environment points them at the reports at start-up instead.
site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo 'import os, ctypes; path = os.environ.get("QUIB_SANITIZER_REPORTS"); path and ctypes.CDLL("libubsan.so.1").__sanitizer_set_report_path(os.path.join(path, "ubsan").encode())' \
  >"$site/quib_sanitizer_reports.pth"
# The sanitizer runtime must come first; libstdc++ too, or its exception interceptor cannot find
# the real __cxa_throw when the engine is loaded later.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
# The interpreter keeps its objects until exit, so leak reports would say nothing about the engine.
# An address error stops its process (nothing after it can be trusted); undefined behaviour is
# reported with its stack and the process goes on, so that one run finds every report; the test
# fails either way.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0"
# The interpreter's own allocator hides a use after free of its objects' memory from the sanitizer.
export PYTHONMALLOC=malloc
cd "$root"
status=0
"$python" -m pytest -q -p no:cacheprovider "${@:-tests}" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "== sanitizer reports:"
  for report in "$reports"/*; do
    echo "---- $report"
    cat "$report"
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
