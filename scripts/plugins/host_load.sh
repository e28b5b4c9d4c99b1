#!/bin/sh
# Example plugin (report type 0) for the development stack: the host's load averages over
# 1, 5 and 15 minutes, read from /proc/loadavg and printed as one JSON array of samples.
# The agent names the samples after the plugin's MetricName and adds the endpoint, time
# and frequency itself; only Tags and Value come from here.
read -r one five fifteen _ </proc/loadavg
printf '[{"Tags":"period=1min","Value":%s},{"Tags":"period=5min","Value":%s},{"Tags":"period=15min","Value":%s}]\n' \
  "$one" "$five" "$fifteen"
