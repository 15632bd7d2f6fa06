#!/usr/bin/env bash
# The manual page vyx(3) renders through man without a warning (groff with
# every warning on, and mandoc's linter), shows each error code with its
# message exactly as vyx.h gives it, and names everything vyx.h declares.
set -euo pipefail
. "$VYX_SOURCE_DIR/tests/scripts/lib/check.sh"
"$VYX_SOURCE_DIR/scripts/deps.sh" man-db mandoc
page=$VYX_SOURCE_DIR/docs/vyx.3
header=$VYX_SOURCE_DIR/library/vyx.h
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# ---- renders cleanly
# No hyphenation or justification, so that names and messages stay whole;
# the text is then read with its blanks and line breaks squeezed to one.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w --nh --nj -l "$page" \
  >"$work/page.txt" 2>"$work/groff.err" || flunk "man -l failed"
[ ! -s "$work/groff.err" ] || { flunk "groff warns:"; cat "$work/groff.err"; }
mandoc -Tlint -Wwarning "$page" >"$work/lint.txt" 2>&1 ||
  { flunk "mandoc -Tlint warns:"; cat "$work/lint.txt"; }
text=$(tr -s ' \n' '  ' <"$work/page.txt")

for section in NAME LIBRARY SYNOPSIS DESCRIPTION SETTINGS FUNCTIONS \
               'RETURN VALUES' ENVIRONMENT FILES ERRORS EXAMPLES 'SEE ALSO'; do
  grep -q "^$section\$" "$work/page.txt" || flunk "no section $section"
done
grep -qF 'vyx — CGI support library' <<<"$text" || flunk "NAME line not rendered"

# ---- the C++ face has its section, naming the header's main parts.
grep -q '^ *The C++ face$' "$work/page.txt" || flunk "no section on the C++ face"
for name in vyx.hpp vyx::serve vyx::request vyx::response vyx::options \
            'error()' std::cout std::cin; do
  grep -qF -- "$name" <<<"$text" || flunk "the C++ face's $name is not in vyx(3)"
done

# ---- every code with its message, as the table in vyx.h has them: two
# columns of "N Message" between "The message of each code:" and vyxerrlist.
sed -n '/The message of each code:/,/vyxerrlist/p' "$header" |
  sed 's/^ *\*//; s/\*\/.*//' | grep -oE '\b[0-9]{1,2} [A-Z][^ ]*( [^ ]+)*' \
  >"$work/messages" || true
[ "$(wc -l <"$work/messages")" -eq 16 ] ||
  { flunk "expected 16 messages in vyx.h, read:"; cat "$work/messages"; }
while read -r code message; do
  grep -qF "$code “$message”" <<<"$text" ||
    flunk "code $code is not shown as “$message”"
done <"$work/messages"
out_of_range=$(grep -oE '"\(vyxerrno out of range!\)"' "$header" | tr -d '"')
grep -qF "“$out_of_range”" <<<"$text" || flunk "no “$out_of_range”"

# ---- every function, global, type and setting of vyx.h has its pointer
# here (the preprocessor drops the header's comments).
header_names >"$work/names"
[ -s "$work/names" ] || flunk "no names read from vyx.h"
while read -r name; do
  grep -qw -- "$name" <<<"$text" || flunk "$name is declared in vyx.h but not in vyx(3)"
done <"$work/names"

finish
