#!/usr/bin/env bash
# The bash completion offers vcam's subcommands and each subcommand's options, and the man page
# built from the help renders without a warning.
# Usage: shell_files_test.sh VCAM COMPLETION_SCRIPT MAN_PAGE
set -euo pipefail
vcam=$1 completion=$2 manpage=$3
fail() { echo "FAIL: $*"; exit 1; }

# What _vcam offers for the words given, the last being the one completed.
complete_words() {
    PATH="$(dirname "$vcam"):$PATH" bash -c '
        source "$1"; shift
        complete -p vcam >/dev/null || exit 3
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vcam; echo "${COMPREPLY[*]}"' _ "$completion" "$@"
}

# words typed | what must be offered, in order
while IFS='|' read -r words expected; do
    read -ra typed <<<"$words"
    [[ $words == *' ' ]] && typed+=("")
    got=$(complete_words "${typed[@]}")
    [[ $got == "$expected" ]] || fail "completing '$words': '$got', expected '$expected'"
done <<'END'
vcam |run formats script serve feed capture list help --help --help-all --version
vcam s|script serve
vcam help c|capture
vcam run --f|--feed --frames --fill --fill-buffers
vcam run --st|--status
vcam capture --st|--status
vcam serve --http|--http --http-control
vcam formats --|--help --help-all --registry --json
END

# The man page: every subcommand, roff that groff takes without a warning, and man renders it.
for sub in run formats script serve feed capture list; do
    grep -q "^\.SS \"vcam $sub\"" "$manpage" || fail "the man page has no section for vcam $sub"
done
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[[ -z $warnings ]] || fail "groff warns: $warnings"
if command -v man >/dev/null; then
    rendered=$(MANWIDTH=80 man -l "$manpage" 2>&1)
    [[ $rendered == *"--virtual-time"* ]] || fail "man -l rendered no run options: $rendered"
fi
echo "completion and man page: ok"
