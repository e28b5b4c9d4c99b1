#!/bin/sh
# The fleet's countable plugin: each run prints the next number of its own counter as one
# numeric sample, and appends that number with the time it was printed to the agent's ledger
# (FLEET_LEDGER, set in the agent's environment by bench/fleet/run.sh; the agent hands its
# environment to the plugins it runs). The counter lives in a file next to the script: the
# agent runs its checked copy in <plugin.dir>/.verified/<folder>/, which stays for as long as
# the plugin is assigned, also across restarts of the agent.
#
# Built from shell built-ins (no command is started on the usual path), since every simulated
# agent runs it once a second.
dir=${0%/*}
state=$dir/fleet_counter.state
n=
[ -s "$state" ] && read -r n <"$state"
case $n in
  '' | *[!0-9]*)
    # A run killed while it rewrote the state leaves it empty: the ledger holds the last
    # number printed, so the count never goes back.
    n=0
    [ -s "$FLEET_LEDGER" ] && n=$(tail -n 1 "$FLEET_LEDGER" | cut -d ' ' -f 1)
    case $n in '' | *[!0-9]*) n=0 ;; esac
    ;;
esac
n=$((n + 1))
echo "$n" >"$state"
read -r up _ </proc/uptime
echo "$n $up" >>"$FLEET_LEDGER"
printf '[{"Value":%d,"Tags":"kind=counter"}]\n' "$n"
