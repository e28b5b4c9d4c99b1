#!/usr/bin/env bash
# clang-tidy (the repository's .clang-tidy) on the .cc files a change touches, with the
# compile commands of a configured and built tree (the generated gRPC headers must exist).
# Any finding fails the run.
#
#   bash scripts/tidy-changed.sh [build dir] [base]
#
# The change is what differs from <base>, the working tree included. Without a base: the
# merge-base with origin/main; on main itself (or without origin/main) the last commit.
# Where there is nothing to diff against (a clone one commit deep, the first commit) the
# run checks nothing and says so: the whole tree is not a change.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
base=${2:-}
jobs=${VIGIL_JOBS:-2}

if [ -z "$base" ]; then
  if git rev-parse -q --verify origin/main >/dev/null; then
    base=$(git merge-base HEAD origin/main 2>/dev/null || true)
  fi
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse -q --verify 'HEAD~1^{commit}' 2>/dev/null || true)
  fi
fi
if [ -z "$base" ]; then
  echo "== tidy: skipped, no earlier commit to diff against (a shallow clone or the first commit)"
  exit 0
fi
mapfile -t changed < <(git diff --name-only --diff-filter=d "$base" -- '*.cc')
if [ ${#changed[@]} -eq 0 ]; then
  echo "== tidy: no .cc file changed since $base"
  exit 0
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "== tidy: no $build/compile_commands.json (configure and build $build first)"
  exit 1
fi

# A unity build lists its batch files, not the sources they include: the database given
# to clang-tidy holds one entry per source, with the command of the batch that holds it.
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, re, sys
entries = []
for e in json.load(open(sys.argv[1])):
    if "/Unity/unity_" not in e["file"]:
        entries.append(e)
        continue
    with open(e["file"]) as batch:
        for src in re.findall(r'^#include "(.+)"$', batch.read(), re.M):
            one = dict(e, file=src)
            one["command"] = e["command"].replace(e["file"], src)
            entries.append(one)
json.dump(entries, open(sys.argv[2], "w"), indent=1)
EOF

# Only files the build compiles can be checked (fixtures, for one, are not).
mapfile -t files < <(python3 - "$db/compile_commands.json" "$PWD" "${changed[@]}" <<'EOF'
import json, os, sys
known = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[3:]:
    if os.path.realpath(os.path.join(sys.argv[2], f)) in known:
        print(f)
EOF
)
echo "== tidy: ${#files[@]} of ${#changed[@]} changed .cc files since $base"
[ ${#files[@]} -eq 0 ] && exit 0

# The build's own warnings are the compiler's business (and clang knows some of GCC's
# options by other names): only the checks of .clang-tidy count here.
log=$(mktemp)
trap 'rm -rf "$db" "$log"' EXIT
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 4 -P "$jobs" clang-tidy -p "$db" --quiet --warnings-as-errors='*' \
    --extra-arg=-Wno-error --extra-arg=-Wno-unknown-warning-option >"$log" 2>&1; then
  grep -E "(error|warning):" "$log" | head -40
  echo "== tidy: findings above (full output in $log)"
  trap 'rm -rf "$db"' EXIT
  exit 1
fi
echo "== tidy: ok"
