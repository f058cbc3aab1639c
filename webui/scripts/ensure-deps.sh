#!/usr/bin/env bash
# Installs the console's packages from the lock file, unless node_modules
# already holds exactly that lock's install. Works offline in that case.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.vostrel-lock.sha256
want=$(sha256sum package-lock.json | cut -d' ' -f1)
exec 9>".deps.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --prefer-offline --loglevel="${VOSTREL_NPM_LOGLEVEL:-error}"
echo "$want" > "$stamp"
