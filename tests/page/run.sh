#!/usr/bin/env bash
# Runs the page's browser test: tests/page/run.sh BUILD JAVA
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
java=$2
if [ ! -x /usr/bin/chromium ]; then
  echo "page.browser skipped: no /usr/bin/chromium (scripts/install-deps installs Debian's chromium)"
  exit 77
fi
if [ ! -d "$here/node_modules/playwright" ]; then
  echo "page.browser: playwright is not installed in $here/node_modules; run scripts/install-deps" >&2
  exit 1
fi
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
ZEV_BUILD=$build ZEV_JAVA=$java exec node --test "$here/page.test.js"
