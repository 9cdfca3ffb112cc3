#!/usr/bin/env bash
# Runs a Windows program under Wine (Debian's wine64) with the project's own Wine prefix, made once
# under ${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish/wine, and Wine's diagnostics off.
#   scripts/wine-run.sh build-windows/vornix-publish.exe --help
# ctest uses it as the emulator of the cross-built tests; the system tests as VORNIX_BIN's runner.
set -euo pipefail
export WINEPREFIX=${VORNIX_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/vornix-publish/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}  # no Mono or Gecko installers
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
if [ ! -f "$WINEPREFIX/.vornix-ready" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
  command -v wineserver >/dev/null && wineserver -w || /usr/lib/wine/wineserver64 -w || true
  touch "$WINEPREFIX/.vornix-ready"
fi
exec "$wine" "$@"
