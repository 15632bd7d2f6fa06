#!/usr/bin/env bash
# The README's commands work as pasted at the root of a fresh clone. The
# tracked files of this tree, as they are on disk, are copied into a
# temporary folder, and each ```sh block of the README runs there in the
# README's order, each in a shell of its own that stops at its first failing
# command. Then every ```c and ```cpp program of the README compiles and
# links against the library those commands built, and the hello programs
# they built answer as the README says.
#
# Which blocks run: every ```sh block, except one with the line
#   <!-- not run: WHY -->
# before it (blank lines between allowed), for commands that cannot run in a
# test: the test command (it runs this test), a server that stays in the
# foreground, a change to the system, a template naming the reader's own
# files. Every block runs with DESTDIR in the temporary folder, so an install
# lands there, never in the system. A fence names its language, and commands
# are never an indented block, so that no command escapes the test unseen.
set -euo pipefail
if [ "${VYX_SANITIZE:-OFF}" = "ON" ]; then
  echo "skipped: the README's commands make their own release build; checked in the plain build"
  exit 77
fi
if ! git -C "$VYX_SOURCE_DIR" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: the source tree is not a git checkout, so its tracked files are unknown"
  exit 77
fi
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
clone=$work/clone blocks=$work/blocks
mkdir -p "$clone" "$blocks" "$work/dest"

. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"

# A tracked file deleted on disk is left out, as a commit would leave it.
git -C "$VYX_SOURCE_DIR" ls-files -z |
  tar -C "$VYX_SOURCE_DIR" --null -T - --ignore-failed-read -cf - 2>/dev/null |
  tar -C "$clone" -xf -
readme=$clone/README.md

# ---- the blocks, cut into $blocks/NN.LANG, with an index of
# "NN LANG LINE REASON" (REASON "-" for a block that runs); problems with the
# README's layout are listed in $blocks/problems.
awk -v dir="$blocks" '
  function problem(text) { print "line " NR ": " text > (dir "/problems") }
  !on && /^<!-- not run: .+ -->$/ {
    if (why != "") problem("a second \"not run\" before one block")
    why = $0; sub(/^<!-- not run: /, "", why); sub(/ -->$/, "", why); next
  }
  !on && /^```/ {
    lang = substr($0, 4)
    if (lang !~ /^[a-z+]+$/) { problem("a fence without its language"); lang = "txt" }
    n++; on = 1; file = sprintf("%s/%02d.%s", dir, n, lang)
    if (why == "") why = "-"
    printf "%02d %s %d %s\n", n, lang, NR, why > (dir "/index")
    printf "" > file
    why = ""; next
  }
  on && /^```$/ { on = 0; close(file); next }
  on { print > file; next }
  /^    [^ ]/ && blank { problem("an indented code block: write commands as a ```sh block") }
  /^$/ { blank = 1; next }
  { blank = 0; if (why != "") { problem("\"not run\" not followed by a block"); why = "" } }
  END { if (on) problem("a block that never closes") }
' "$readme"
if [ -s "$blocks/problems" ]; then
  while read -r p; do flunk "README $p"; done <"$blocks/problems"
fi
[ -s "$blocks/index" ] || { echo "FAIL: no fenced block read from the README"; exit 1; }

# ---- the commands, in order; a block that fails stops the run, since the
# blocks after it build on it.
ran=0
while read -r n lang line why; do
  [ "$lang" = sh ] || continue
  if [ "$why" != - ]; then
    echo "not run, README line $line: $why"
    continue
  fi
  echo "running README line $line"
  if ! (cd "$clone" &&
        env -u VYX_SOURCE_DIR -u VYX_BINARY_DIR -u VYX_SANITIZE \
          DESTDIR="$work/dest" CMAKE_BUILD_PARALLEL_LEVEL=2 \
          bash -e -o pipefail "$blocks/$n.sh" </dev/null >"$work/log" 2>&1); then
    flunk "the block at README line $line failed:"
    sed 's/^/    /' "$blocks/$n.sh"
    tail -30 "$work/log"
    break
  fi
  ran=$((ran + 1))
done <"$blocks/index"
[ $checks_failed = 1 ] || [ "$ran" -gt 0 ] || flunk "no command block of the README ran"

# ---- the programs of the README, against the library its commands built.
lib=$clone/build/release/libvyx.a
if [ $checks_failed = 0 ] && [ ! -f "$lib" ]; then
  flunk "no README command built build/release/libvyx.a"
elif [ $checks_failed = 0 ]; then
  while read -r n lang line why; do
    case $lang in
      c) compile=("${CC:-cc}" -std=c99) ;;
      cpp) compile=("${CXX:-c++}" -std=c++17) ;;
      *) continue ;;
    esac
    "${compile[@]}" -Wall -Wextra -Werror -I "$clone/library" \
      -o "$work/program" "$blocks/$n.$lang" "$lib" >"$work/log" 2>&1 ||
      { flunk "the $lang program at README line $line does not build:"; cat "$work/log"; }
  done <"$blocks/index"

  # The hello programs the commands built, as a web server starts them.
  answer() {
    env -i REQUEST_METHOD=GET QUERY_STRING=who=Ada GATEWAY_INTERFACE=CGI/1.1 \
      "$clone/$1" </dev/null
  }
  for p in hello hello_cpp; do
    if [ ! -x "$clone/$p" ]; then flunk "the README's commands built no ./$p"; continue; fi
    answer "$p" | grep -qF '<p>Hello, Ada!</p>' || flunk "./$p does not answer Hello, Ada!"
  done
fi

finish
