#!/bin/bash
# A container runtime CLI for the Web Search service tests. State lives in files of $FAKE_RT_DIR:
# image, container, running (of the service's container), backup (a renamed container); every
# call is logged to $FAKE_RT_DIR/log. fail-<command> files make that command fail.
d="$FAKE_RT_DIR"
echo "$*" >> "$d/log"
[ -f "$d/fail-$1" ] && { cat "$d/fail-$1" >&2; exit 125; }
case "$1" in
  info) echo "host: fake"; exit 0 ;;
  ps) [ -f "$d/container" ] && echo "veldra-orlix-web-search"; [ -f "$d/backup" ] && cat "$d/backup"; exit 0 ;;
  inspect)
    [ -f "$d/container" ] || { echo "Error: no such container" >&2; exit 125; }
    if [ -f "$d/running" ]; then echo "  true"; else echo "false"; fi ;;
  image)
    case "$2" in
      inspect) [ -f "$d/image" ] || { echo "Error: no such image" >&2; exit 125; } ;;
      rm) [ -f "$d/image" ] || { echo "Error: No such image: x" >&2; exit 1; }; rm -f "$d/image" ;;
    esac ;;
  pull) touch "$d/image"; echo "pulled" ;;
  run)
    [ -f "$d/container" ] && { echo "Error: name in use" >&2; exit 125; }
    touch "$d/container" "$d/running"
    [ -f "$d/new-unhealthy" ] && echo down > "$d/health"
    echo "0123abcd" ;;
  stop)
    [ -f "$d/container" ] || { echo "Error: no such container veldra-orlix-web-search" >&2; exit 125; }
    rm -f "$d/running" ;;
  start) [ -f "$d/container" ] && touch "$d/running" ;;
  rm)
    name="${@: -1}"
    if [ "$name" = "veldra-orlix-web-search" ]; then
      [ -f "$d/container" ] || { echo "Error: No such container: $name" >&2; exit 1; }
      rm -f "$d/container" "$d/running"
    else
      rm -f "$d/backup"
    fi ;;
  rename)
    if [ "$2" = "veldra-orlix-web-search" ]; then mv "$d/container" "$d/backup.tmp"; echo "$3" > "$d/backup"; rm "$d/backup.tmp"
    else rm -f "$d/backup"; touch "$d/container"; rm -f "$d/health"; fi ;;
esac
exit 0
