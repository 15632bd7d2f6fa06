#!/usr/bin/env bash
# The demo and the JSON endpoint under lighttpd, used through headless
# Chromium (Debian's) driven by playwright-core from npm, installed into the
# build directory; then the standards-mode page of vyx_html5_begin
# (hello.cpp) beside the old opening (hello.c), a page with an ETag
# (tests/cgi/notes.c) whose second load is a 304, the demo's
# cross-origin guard against a page on a second port, and the sign-in
# example (examples/signin.c) from sign-in to sign-out.
# test-lock: load
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
www_deps chromium nodejs
command -v npm >/dev/null || www_deps npm

e2e="$VYX_BINARY_DIR/e2e"
mkdir -p "$e2e"
cp "$VYX_SOURCE_DIR/tests/e2e/package.json" "$VYX_SOURCE_DIR/tests/e2e/demo.mjs" \
  "$VYX_SOURCE_DIR/tests/e2e/standards.mjs" "$VYX_SOURCE_DIR/tests/e2e/browser.mjs" \
  "$VYX_SOURCE_DIR/tests/e2e/cached.mjs" "$VYX_SOURCE_DIR/tests/e2e/origin.mjs" \
  "$VYX_SOURCE_DIR/tests/e2e/signin.mjs" "$e2e/"
want=$(node -p "require('$e2e/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('$e2e/node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$want" != "$have" ]; then
  # playwright-core brings no browser; this one is never to fetch one.
  (cd "$e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 \
    npm install --no-audit --no-fund --loglevel=error)
fi

# The JSON endpoint is built where cJSON is installed; without it the calls
# to it are skipped.
json=$VYX_BINARY_DIR/json
[ -x "$json" ] || json=
# The sign-in example is built where libcrypt is installed. Its users and
# sessions are outside the document root, their paths in its environment;
# its one user's password is made for this run.
signin=$VYX_BINARY_DIR/signin
[ -x "$signin" ] || signin=
if [ -n "$signin" ]; then
  scratch_dir signin_data
  mkdir -m 0700 "$signin_data/sessions"
  signin_pass="p$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$signin_pass" |
    SIGNIN_USERS="$signin_data/users" "$signin" --add-user ada
  www_conf() {
    cat <<CONF
server.modules += ("mod_setenv")
setenv.add-environment = ("SIGNIN_USERS" => "$signin_data/users",
                          "SIGNIN_SESSIONS" => "$signin_data/sessions")
CONF
  }
fi
serve lighttpd "$VYX_BINARY_DIR/demo" "$VYX_BINARY_DIR/hello" "$VYX_BINARY_DIR/hello_cpp" \
  "$VYX_BINARY_DIR/tests/notes" ${json:+"$json"} ${signin:+"$signin"}
scratch_dir profile

node "$e2e/demo.mjs" "$base_url/cgi-bin/demo" "$profile" ${json:+"$base_url/cgi-bin/json"}
node "$e2e/origin.mjs" "$base_url/cgi-bin/demo" "$profile"
node "$e2e/standards.mjs" "$base_url/cgi-bin/hello_cpp" "$base_url/cgi-bin/hello" "$profile"
# A profile of its own: its cache starts empty.
scratch_dir cache_profile
node "$e2e/cached.mjs" "$base_url/cgi-bin/notes" "$cache_profile"
if [ -n "$signin" ]; then
  scratch_dir signin_profile
  node "$e2e/signin.mjs" "$base_url/cgi-bin/signin" ada "$signin_pass" "$signin_profile"
fi
if [ -z "$json" ] || [ -z "$signin" ]; then
  [ -n "$json" ] ||
    echo "web_browser: fetch() calls skipped, examples/json.c was not built (no cJSON)"
  [ -n "$signin" ] ||
    echo "web_browser: sign-in skipped, examples/signin.c was not built (no libcrypt)"
  exit 77
fi
