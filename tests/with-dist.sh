#!/usr/bin/env bash
# Runs a dist test's command against the dist folder under test: $TOLO_DIST_DIR when set
# (scripts/package.sh's build/dist, which carries the DLL named by $TOLO_DIST_WINDOWS_LIBRARY),
# else the Linux tree's own Linux-only dist folder, the first argument. In the command,
# @dist@ becomes that folder and @windows-library@ the DLL the jar must carry ("none": none).
#   tests/with-dist.sh LINUX_DIST_DIR COMMAND...
set -euo pipefail
dist=${TOLO_DIST_DIR:-$1}
windows=none
[ -n "${TOLO_DIST_DIR:-}" ] && windows=${TOLO_DIST_WINDOWS_LIBRARY:?set it beside TOLO_DIST_DIR}
shift
args=("${@//@dist@/$dist}")
exec "${args[@]//@windows-library@/$windows}"
