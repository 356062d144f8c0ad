#!/usr/bin/env bash
# Makes the example of the README's "Report" section: a delivery of twenty 1 km tiles made from
# 1815.las of the data folder (NAD83(2011) / Texas Centric Lambert Conformal, 1247 points), its
# check results, its page, and the page's screenshot doc/report.png. Each tile is a copy whose
# offsets and header box move by whole kilometres, so that its points stay inside its box; a few
# are odd ones out:
#   tile_3_1  creation day 400 (a warning),
#   tile_4_0  a legacy point count of 1300 for 1247 records (fails),
#   tile_2_3  an X scale of 0.001 (fails: its points leave its box; an outlier of the summary),
#   tile_0_3  cut inside its header block (not readable),
#   tile_4_3  left out of the check results (not checked),
#   other_crs a copy of srs_vertcs.las (WGS 84 / UTM zone 17N): listed, not drawn.
# Usage: doc/report-example.sh [OUT_FOLDER]: the delivery, check.jsonl and report.html go to
# OUT_FOLDER (default: a temporary folder, removed at the end). Needs build/default/zandrel/zandrel,
# perl and chromium; the data folder is ../shared/data/las beside the project, or
# $ZANDREL_LAS_DATA.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${ZANDREL_LAS_DATA:-$root/../shared/data/las}
zandrel=$root/build/default/zandrel/zandrel
if [ $# -ge 1 ]; then
  work=$1
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
rm -rf "$work/delivery"
mkdir "$work/delivery"

# put FILE OFFSET TYPE VALUE: writes a little-endian double (d), u16 (v) or u32 (V) in place;
# add FILE OFFSET DELTA adds to the double there.
put() { perl -e 'open(my $f, "+<", $ARGV[0]) or die; binmode $f; seek($f, $ARGV[1], 0);
  print $f pack($ARGV[2] eq "d" ? "d<" : $ARGV[2], $ARGV[3]); close $f or die' "$@"; }
add() { perl -e 'open(my $f, "+<", $ARGV[0]) or die; binmode $f; seek($f, $ARGV[1], 0);
  read($f, my $b, 8) == 8 or die; seek($f, $ARGV[1], 0);
  print $f pack("d<", unpack("d<", $b) + $ARGV[2]); close $f or die' "$@"; }

# LAS 1.2 header: offset X 155, Y 163; max X 179, min X 187, max Y 195, min Y 203.
for row in 0 1 2 3; do
  for col in 0 1 2 3 4; do
    tile=$work/delivery/tile_${col}_${row}.las
    cp "$data/1815.las" "$tile"
    for at in 155 179 187; do add "$tile" $at $((col * 1000)); done
    for at in 163 195 203; do add "$tile" $at $((row * 1000)); done
  done
done
put "$work/delivery/tile_3_1.las" 90 v 400
put "$work/delivery/tile_4_0.las" 107 V 1300
put "$work/delivery/tile_2_3.las" 131 d 0.001
head -c 100 "$data/1815.las" >"$work/delivery/tile_0_3.las"
cp "$data/srs_vertcs.las" "$work/delivery/other_crs.las"

cd "$work"
"$zandrel" check --json -q delivery/*.las | grep -v '"file":"delivery/tile_4_3.las"' >check.jsonl ||
  true
status=0
"$zandrel" report -q -o report.html --title "Delivery 1815, twenty 1 km tiles" \
  --check check.jsonl delivery/*.las || status=$?
echo "zandrel report ended with status $status (1: files fail, 2: a file could not be read)"

profile=$(mktemp -d)
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$profile" --hide-scrollbars --window-size=1200,1900 \
  --screenshot="$root/doc/report.png" "file://$work/report.html" 2>/dev/null
rm -rf "$profile"
echo "wrote $root/doc/report.png"
