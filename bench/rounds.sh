# Timing of whole commands for the bench scripts (sourced, not run): every
# command runs once in each round, one after the other, so that whatever
# else the machine does falls on all of them alike, and its answer is
# checked every time.
#
#   . bench/rounds.sh
#   commands=("cat FILE | wc -l" ...)   # shell commands, run by bash -c
#   want_of() { ... }                     # the total command $1 must print, or nothing
#   time_rounds 5                         # times[i], cpu[i]: a figure per round
#   m=$(echo "${times[0]}" | median)
#
# Wall time and the processor time (user + system) of the whole process
# tree: on a busy machine the second says more about the cost.

declare -A times cpu

# Adds up the numbers a command printed (wc -l also prints a file name).
total() { awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+$/) s += $i } END { printf "%.0f", s }'; }

median() {
  tr ' ' '\n' | grep . | sort -n |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

time_rounds() {
  local rounds=$1 round i want got wall user system out timing
  out=$(mktemp)
  timing=$(mktemp)
  echo "load before: $(uptime | sed 's/.*load average: //')" >&2
  for round in $(seq "$rounds"); do
    for i in "${!commands[@]}"; do
      /usr/bin/time -f "%e %U %S" -o "$timing" bash -c "${commands[$i]}" > "$out"
      want=$(want_of "$i")
      got=$(total < "$out")
      if [ -n "$want" ] && [ "$got" != "$want" ]; then
        echo "wrong answer from: ${commands[$i]} (got $got, want $want)" >&2
        rm -f "$out" "$timing"
        exit 1
      fi
      # time's own line is the last (a command killed by a signal adds one).
      read -r wall user system < <(tail -1 "$timing")
      times[$i]+="$wall "
      cpu[$i]+="$(echo "$user + $system" | bc) "
    done
    echo "round $round done" >&2
  done
  echo "load after: $(uptime | sed 's/.*load average: //')" >&2
  rm -f "$out" "$timing"
}
