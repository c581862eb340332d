#!/bin/bash
# A container runtime CLI standing in for the curl web helper. `info` answers the rootless probe
# with $FAKE_HELPER_DIR/rootless; `run` keeps its arguments and the configuration it reads on
# standard input (args-N, config-N) and prints the canned response for the configuration's URL,
# $FAKE_HELPER_DIR/r/<URL with every non-alphanumeric byte as "_">. A file "stderr" makes it fail
# with that text; a file "sleep" makes it wait that many seconds first.
d="$FAKE_HELPER_DIR"
case "$1" in
  info) cat "$d/rootless" 2>/dev/null; exit 0 ;;
  run)
    n=$(ls "$d" | grep -c '^args-')
    printf '%s\n' "$@" > "$d/args-$n"
    cat > "$d/config-$n"
    [ -f "$d/sleep" ] && sleep "$(cat "$d/sleep")"
    [ -f "$d/stderr" ] && { cat "$d/stderr" >&2; exit 7; }
    url=$(sed -n 's/^url = "\(.*\)"$/\1/p' "$d/config-$n")
    key=$(printf '%s' "$url" | tr -c 'A-Za-z0-9' '_')
    [ -f "$d/r/$key" ] || { echo "curl: (6) no canned answer for $url" >&2; exit 6; }
    cat "$d/r/$key" ;;
  *) echo "unexpected: $*" >&2; exit 125 ;;
esac
