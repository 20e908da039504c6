#!/usr/bin/env bash
# Counts the system calls per message of every peer's path with strace -f -c.
#
#   bench/syscalls.sh [path/to/orvane-bench]
#
# Each peer and workload runs twice, with N1 and N2 messages (round trips for
# rt), on the 2cpu placement at 1012 bytes; the difference of the two counts
# divided by N2 - N1 leaves out the set-up (fork, attach, bus creation), so what
# is printed is the cost of one more message. Stream figures are per message,
# sender and receiver together; rt figures are per round trip (two messages).
# strace stops the process at every call, which slows it by an order of
# magnitude: the counts are right, the timing between the processes is not, so a
# path that behaves differently when the other side is slow (a full queue, a
# lock retried without waiting) shows its slow-side behaviour here.
#
# Settings from the environment: N1 (default 2000), N2 (default 12000), SIZE
# (1012), PLACEMENT (2cpu), PEERS ("bus bus-plain bus-fast sysv posix pipe futex"),
# WORKLOADS ("stream rt").
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$top/build/bin/orvane-bench}
n1=${N1:-2000}
n2=${N2:-12000}
size=${SIZE:-1012}
placement=${PLACEMENT:-2cpu}
peers=${PEERS:-bus bus-plain bus-fast sysv posix pipe futex}
workloads=${WORKLOADS:-stream rt}

if [ ! -x "$bench" ]; then
    echo "syscalls.sh: $bench not found; build it first (cmake --build build --target orvane-bench)" >&2
    exit 2
fi
if ! command -v strace >/dev/null; then
    apt-get install -y strace >/dev/null || { echo "syscalls.sh: strace is missing" >&2; exit 2; }
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Writes "name calls errors" lines of one strace -c summary, and "total ..." last.
summary() {
    awk '/^-+ /{sep++; next}
         sep>=1 && NF>=5 {
             name=$NF; calls=$4; err=(NF==6 ? $5 : 0)
             print name, calls, err
         }' "$1"
}

# Runs one peer and workload with n messages; strace's summary goes to $out.
trace() {
    local peer=$1 workload=$2 n=$3 out=$4
    if ! strace -f -c -o "$out" "$bench" --peer "$peer" --workload "$workload" --size "$size" \
        --placement "$placement" --messages "$n" >"$out.stdout" 2>&1; then
        echo "syscalls.sh: $peer $workload with $n messages failed:" >&2
        grep -A3 '^failures' "$out.stdout" >&2 || tail -5 "$out.stdout" >&2
        return 1
    fi
}

printf 'system calls per message: %s bytes, placement %s, difference of %d and %d messages\n' \
    "$size" "$placement" "$n1" "$n2"
printf '(stream: per message, sender and receiver together; rt: per round trip of two messages;\n'
printf ' whole: all calls of the longer run, set-up included, over its messages, for paths whose\n'
printf ' calls depend on timing, where the difference of two runs can even come out below 0)\n\n'
printf '%-7s %-10s %8s %8s %8s  %s\n' work peer calls errors whole "by call (calls, errors in brackets)"
for workload in $workloads; do
    for peer in $peers; do
        a=$tmp/$peer-$workload-1
        b=$tmp/$peer-$workload-2
        if ! { trace "$peer" "$workload" "$n1" "$a" && trace "$peer" "$workload" "$n2" "$b"; }; then
            printf '%-7s %-10s %8s\n' "$workload" "$peer" failed
            continue
        fi
        summary "$a" >"$a.sum"
        summary "$b" >"$b.sum"
        # Joins the two summaries by call name and prints the per-message
        # differences, largest first; calls that do not grow are left out.
        # An rt cell adds a twentieth of its round trips as warm-up.
        d=$((n2 - n1))
        m=$n2
        [ "$workload" = rt ] && d=$((n2 + n2 / 20 - n1 - n1 / 20)) && m=$((n2 + n2 / 20))
        awk -v d="$d" -v m="$m" -v w="$workload" -v p="$peer" '
            NR==FNR { c1[$1]=$2; e1[$1]=$3; next }
            { c=($2 - c1[$1]) / d; e=($3 - e1[$1]) / d
              if ($1 == "total") { tc=c; te=e; whole=$2 / m; next }
              if (c >= 0.005) { line[$1]=sprintf("%s %.2f", $1, c) (e >= 0.005 ? sprintf(" [%.2f]", e) : ""); val[$1]=c } }
            END {
                n=0; for (k in val) keys[n++]=k
                for (i=0;i<n;i++) for (j=i+1;j<n;j++) if (val[keys[j]]>val[keys[i]]) { t=keys[i]; keys[i]=keys[j]; keys[j]=t }
                s=""; for (i=0;i<n;i++) s=s (i ? ", " : "") line[keys[i]]
                printf "%-7s %-10s %8.2f %8.2f %8.2f  %s\n", w, p, tc, te, whole, s
            }' "$a.sum" "$b.sum"
    done
done
