#!/usr/bin/env bash
# Runs the shell blocks of README.md and of the pages in docs/ as written. A
# block is run when the line before its ```sh fence is
# "<!-- readme-commands: SECTION -->". The README comes first, then the pages
# in the order of their names: a page's blocks may use what the README's made.
#   readme_commands.sh SECTION...   runs the blocks of those sections, in that
#                                   order, as one script from the top
#                                   of the source tree, with HOME a scratch
#                                   directory: "a prefix of your own",
#                                   ~/kro-host and the temporary files land
#                                   there and go with it
#   readme_commands.sh packages     prints the packages of the README's apt line
#   readme_commands.sh --list SECTION...   prints the script without running it
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
pages=("$src/README.md" "$src"/docs/*.md)

# The marked blocks of the sections named, without the indentation of a
# block inside a list item.
blocks() {
    awk -v wanted=" $* " -v top="$src/" '
        match($0, /^[ \t]*<!-- readme-commands: [a-z-]+ -->[ \t]*$/) {
            section = $0
            sub(/^[ \t]*<!-- readme-commands: /, "", section)
            sub(/ -->[ \t]*$/, "", section)
            pending = 1
            next
        }
        pending && /^[ \t]*```sh[ \t]*$/ {
            indent = $0
            sub(/```sh[ \t]*$/, "", indent)
            inside = 1
            pending = 0
            if (index(wanted, " " section " ")) printf "# %s, %s\n", page(), section
            next
        }
        pending && !/^[ \t]*$/ {
            printf "%s:%d: a readme-commands mark without a ```sh block behind it\n", page(), FNR > "/dev/stderr"
            failed = 1
            pending = 0
        }
        inside && $0 == indent "```" { inside = 0; next }
        inside {
            line = $0
            if (substr(line, 1, length(indent)) == indent) line = substr(line, length(indent) + 1)
            if (index(wanted, " " section " ")) print line
        }
        function page() { return substr(FILENAME, length(top) + 1) }
        END { exit failed }
    ' "${pages[@]}"
}

if (($# == 0)); then
    echo "usage: $0 SECTION... | packages | --list SECTION..." >&2
    exit 2
fi

if [[ $1 == packages ]]; then
    line=$(blocks packages | grep -E '^(\$sudo |sudo )?apt-get install ')
    [[ -n $line ]] || { echo "readme_commands: the README has no apt-get line" >&2; exit 1; }
    echo "${line#*apt-get install }" | tr ' ' '\n' | grep -v '^-' | grep . || true
    exit 0
fi

list=false
if [[ $1 == --list ]]; then
    list=true
    shift
fi
script=$(blocks "$@")
for section in "$@"; do
    grep -qE "^# [^ ]+, $section\$" <<<"$script" || { echo "readme_commands: no block marked '$section'" >&2; exit 1; }
done
if $list; then
    printf '%s\n' "$script"
    exit 0
fi

scratch=$(mktemp -d)
cleanup() {
    # A Wine session the blocks started ends before its prefix goes.
    if [[ -d $scratch/.wine ]]; then WINEPREFIX=$scratch/.wine wineserver -w 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# Tools that keep their own root under the real HOME find it still.
export PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
export HOME=$scratch
# The temporary files the blocks make (mktemp, the tour) go with it too.
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR"
# A console program needs no display, and without one Wine opens no window;
# no Mono or Gecko installer and no menu entries for a prefix that goes.
unset DISPLAY WAYLAND_DISPLAY WINEPREFIX WINEARCH
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
# The blocks run Wine under setarch -R themselves, as a reader would.
cd "$src"
printf '%s\n' "$script" >"$scratch/readme-commands.sh"
bash -euo pipefail -x "$scratch/readme-commands.sh"
echo "readme_commands: the $* blocks of the README and docs/ ran as written"
