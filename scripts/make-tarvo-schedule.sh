#!/bin/sh
# Writes a schedule file made for today into an import folder, for the Tarvo demo:
# Connect takes the first file of the folder written since local midnight, so any
# file written now qualifies.  Times are local; the first event goes on air a few
# seconds from now, the next ones follow each other, alternating primary (P, with
# a segment number) and secondary (C) events.  Events that would run past
# midnight are left out.
#   scripts/make-tarvo-schedule.sh <folder> [count=20] [seconds between starts=20] [duration seconds=15]
set -eu
folder=${1:?usage: make-tarvo-schedule.sh <folder> [count] [step] [duration]}
count=${2:-20}
step=${3:-20}
dur=${4:-15}
mkdir -p "$folder"
name="$(date +%m%d)DEMO.txt"
out="$folder/$name"
now=$(( $(date +%-H) * 3600 + $(date +%-M) * 60 + $(date +%-S) ))
: > "$out"
i=0
while [ "$i" -lt "$count" ]; do
    t=$(( now + 5 + i * step ))
    [ "$t" -ge 86400 ] && break
    if [ $(( i % 2 )) -eq 0 ]; then type=P; seg=$(printf 'SEG%02d' $(( i / 2 % 100 ))); else type=C; seg=-; fi
    printf '%d %s %02d:%02d:%02d %s %02d:%02d Demo Event %d\n' $(( 1001 + i )) "$type" \
        $(( t / 3600 )) $(( t / 60 % 60 )) $(( t % 60 )) "$seg" $(( dur / 60 )) $(( dur % 60 )) $(( i + 1 )) >> "$out"
    i=$(( i + 1 ))
done
echo "$out"
