#!/usr/bin/env bash
# echo_request served by a real lighttpd, by nginx through fcgiwrap and by
# Apache under docs/apache.conf as shipped, on 127.0.0.1, driven with curl: queries, posted forms, cookies, refused
# requests and a bounded burst of concurrent requests. Every answer is
# compared byte for byte.
# test-lock: docs/apache.conf
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
. "$VYX_SOURCE_DIR/scripts/lighttpd.sh"
. "$VYX_SOURCE_DIR/scripts/shipped.sh"

big=$(mktemp)
at_exit "rm -f '$big' '$big.over'"
{ printf 'a='; head -c $((1048576 - 2)) /dev/zero | tr '\0' x; } > "$big"
{ cat "$big"; printf 'x'; } > "$big.over"

# expect NAME STATUS BODY CURL-ARGS...: the answer's status, type and bytes.
expect() {
  local name=$1 status=$2 want=$3; shift 3
  expect_answer "$server: $name" "$status text/plain" <(printf '%s' "$want") "$@"
}

# One request of the burst: its own query and cookie, its own answer.
burst() {
  local i=$1 got
  got=$(curl -sS --max-time 30 -b "k=$i" "$url?n=$i&twice=$i$i") || { echo "FAIL $i: curl"; return 0; }
  if [ "$got" = "form n=$i"$'\n'"form twice=$i$i"$'\n'"cookie k=$i" ]; then
    echo ok
  else
    echo "FAIL $i: $got"
  fi
}
export -f burst

checks() {
  local server=$1 url="$base_url/cgi-bin/echo_request"
  expect "get query" 200 $'form a=1\nform b=x%20y!\nform a=2\nform %3d=\n' \
    "$url?a=1&b=x+y%21&a=2&c&%3D="
  expect "get with a repeated name" 200 $'form alpha=x%20y!\nform beta=2\nform alpha=%3d\n' \
    "$url?alpha=x+y%21&beta=2&alpha=%3D"
  expect "get without query" 200 '' "$url"
  expect "posted form" 200 $'form name=J%c3%bcrg%20M\nform msg=a%3db&c\n' \
    --data-raw 'name=J%C3%BCrg+M&msg=a%3Db%26c' "$url?ignored=1"
  expect "cookies" 200 $'form x=1\ncookie id=42\ncookie theme=dark%20blue\ncookie id=7\n' \
    -b 'id=42;  theme=dark+blue; id=7' "$url?x=1"
  expect "posted form with cookies" 200 $'form a=1\ncookie c=2\n' \
    -b 'c=2' --data-raw 'a=1' "$url"
  expect "posted form with escaped cookies" 200 \
    $'form alpha=p%20q!\nform beta=3\ncookie c=1\ncookie d=A\n' \
    -d 'alpha=p+q%21&beta=3' -b 'c=1; d=%41' "$url"

  # The byte limit: exactly 1 MiB is read, one byte more is refused unread;
  # nginx's own limit is the same, and it answers first.
  expect "body of exactly the limit" 200 "form a=$(tail -c +3 "$big")"$'\n' \
    --data-binary @"$big" "$url"
  if [ "$server" = nginx ]; then
    expect_eq "$server: body over the limit" 413 \
      "$(fetch /dev/null --data-binary @"$big.over" "$url" | cut -d' ' -f1)"
  else
    expect "body over the limit" 400 $'Form data byte limit exceeded\n' \
      --data-binary @"$big.over" "$url"
  fi

  expect "charset parameter" 400 $'Unknown content-type encoding\n' \
    -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8' \
    --data-raw 'a=1' "$url"
  expect "other method" 400 $'Bad method specified\n' -X PUT --data-raw 'a=1' "$url"

  # 200 requests, 20 at a time; each answer must be its own. Bounded by
  # count and by time.
  local results oks
  export url
  results=$(seq 1 200 | timeout 180 xargs -P 20 -I{} bash -c 'burst {}') || true
  oks=$(grep -c '^ok$' <<<"$results" || true)
  if [ "$oks" != 200 ]; then
    flunk "$server: concurrent: $oks of 200 answers right"; grep -v '^ok$' <<<"$results" | head
  fi
}

# echo_request writes nothing to standard error; under the sanitizers a leak
# or undefined behaviour in any of the runs would show there (lighttpd's
# stderr.log; nginx logs what fcgiwrap passes on as "FastCGI sent in stderr",
# Apache as AH01215).
serve lighttpd "$VYX_BINARY_DIR/tests/echo_request"
checks lighttpd
serve_stop
if [ -s "$www/logs/stderr.log" ]; then
  flunk "lighttpd: the programs wrote to standard error:"
  head -40 "$www/logs/stderr.log"
fi

serve nginx "$VYX_BINARY_DIR/tests/echo_request"
checks nginx
serve_stop
if grep -q 'FastCGI sent in stderr' "$www/logs/error.log"; then
  flunk "nginx: the programs wrote to standard error:"
  grep 'FastCGI sent in stderr' "$www/logs/error.log" | head -40
fi

if shipped apache.conf "$VYX_BINARY_DIR/tests/echo_request"; then
  checks docs/apache.conf
  serve_stop
  if grep -q AH01215 "$prefix/logs/error.log"; then
    flunk "Apache: the programs wrote to standard error:"
    grep AH01215 "$prefix/logs/error.log" | head -40
  fi
fi
finish
