#!/usr/bin/env bash
# Draws what orvane-bench --csv FILE wrote: bench/plot.sh FILE [OUT]
#
# One picture of two panels: the median round trip and the stream
# throughput of every transport, grouped by placement, at one message size.
# OUT ends in .png or .svg (default: FILE with .png for its .csv).
set -euo pipefail
usage() {
  cat <<'EOT'
Usage: bench/plot.sh FILE [OUT]

Draws the cells that orvane-bench --csv FILE wrote: the median round trip
(lower is better) and the stream throughput (higher is better) of every
transport, grouped by placement, at one message size. OUT ends in .png or
.svg (default: FILE with .png in place of .csv). Needs gnuplot
(Debian: gnuplot-nox).

Environment:
  PLOT_SIZE=N  the message size to draw (default 1012 when the file has it,
               else its first size)
EOT
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage >&2; exit 2; fi
csv=$1
out=${2:-${csv%.csv}.png}
case $out in
  *.png) terminal="pngcairo size 1400,560 noenhanced font ',11'" ;;
  *.svg) terminal="svg size 1400,560 noenhanced font ',11'" ;;
  *) echo "plot.sh: $out: the picture's name ends in .png or .svg" >&2; exit 2 ;;
esac
[ -r "$csv" ] || { echo "plot.sh: cannot read $csv" >&2; exit 1; }
head -n 1 "$csv" | grep -q '^workload,senders,size,placement,peer,ok,rt_median_us,' ||
  { echo "plot.sh: $csv is not a file of orvane-bench --csv" >&2; exit 1; }
command -v gnuplot >/dev/null || { echo "plot.sh: gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 1; }

size=${PLOT_SIZE:-}
if [ -z "$size" ]; then
  size=$(awk -F, 'NR > 1 && $3 == 1012 { print 1012; exit }' "$csv")
  [ -n "$size" ] || size=$(awk -F, 'NR > 1 { print $3; exit }' "$csv")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# table WORKLOAD COLUMN: placements as rows, transports as columns, "-"
# where a cell did not run or failed; nothing when no such cell has a figure.
table() {
  awk -F, -v size="$size" -v want="$1" -v col="$2" '
    NR > 1 && $1 == want && $2 == 1 && $3 == size {
      if (!($4 in seenp)) { seenp[$4] = 1; places[++np] = $4 }
      if (!($5 in seenq)) { seenq[$5] = 1; peers[++nq] = $5 }
      if ($6 == 1 && $col != "") { v[$4, $5] = $col; nv++ }
    }
    END {
      if (nv == 0) exit
      printf "placement"
      for (j = 1; j <= nq; j++) printf " %s", peers[j]
      printf "\n"
      for (i = 1; i <= np; i++) {
        printf "%s", places[i]
        for (j = 1; j <= nq; j++) printf " %s", ((places[i], peers[j]) in v) ? v[places[i], peers[j]] : "-"
        printf "\n"
      }
    }' "$csv"
}
table rt 7 > "$work/rt.dat"
table stream 10 > "$work/stream.dat"
panels=0
for f in rt stream; do [ -s "$work/$f.dat" ] && panels=$((panels + 1)); done
[ "$panels" -gt 0 ] || { echo "plot.sh: $csv has no rt or stream cell of $size bytes that ran" >&2; exit 1; }

# One panel a workload; the columns are the transports of its table.
panel() {
  local f=$1 title=$2 ylabel=$3 n
  n=$(($(head -n 1 "$work/$f.dat" | wc -w) - 1))
  cat <<EOT
set title "$title"
set ylabel "$ylabel"
plot for [i=2:$((n + 1))] '$work/$f.dat' using i:xtic(1) title columnheader(i)
EOT
}
{
  cat <<EOT
set terminal $terminal
set output '$work/picture'
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key outside right top vertical
set yrange [0:*]
set format y "%.0f"
set multiplot layout 1,$panels title "orvane-bench: $size-byte messages, by placement and transport ($(basename "$csv" | tr -d "\"'\\\\"))"
EOT
  [ -s "$work/rt.dat" ] && panel rt "round trip, median (lower is better)" "microseconds"
  # Throughputs span three orders of magnitude (the futex ring): a log scale
  # keeps the kernel queues and the bus readable beside it.
  [ -s "$work/stream.dat" ] && printf '%s\n' 'set logscale y' 'set yrange [1000:*]' 'set format y "%.0s %c"' &&
    panel stream "stream throughput, one sender (higher is better; log scale)" "messages per second"
  echo "unset multiplot"
} > "$work/plot.gp"
# gnuplot writes into the scratch directory, whose name needs no quoting in
# its script; a picture it could not finish never replaces OUT.
if ! gnuplot "$work/plot.gp" || [ ! -s "$work/picture" ]; then
  echo "plot.sh: gnuplot made no picture of $csv" >&2
  exit 1
fi
mv "$work/picture" "$out"
echo "$out"
