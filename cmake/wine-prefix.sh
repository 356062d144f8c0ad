#!/bin/sh
# Makes the Wine prefix named by WINEPREFIX for the tests: wineboot, then a wait for Wine's
# server to end, which writes the registry. Wine's first start now and then fails (wineboot ends
# in an error before the prefix is whole); it is then tried again, from an empty prefix, up to
# three times in all.
for try in 1 2 3; do
  if wine wineboot --init; then
    wineserver -w
    if [ -f "$WINEPREFIX/system.reg" ]; then
      exit 0
    fi
  fi
  echo "Making the Wine prefix failed (try $try of 3)" >&2
  wineserver -k 2>/dev/null
  rm -rf "$WINEPREFIX"
  sleep 2
done
exit 1
