#!/bin/sh
# Installs, upgrades, removes and purges a package with dpkg in a throw-away view of this
# machine: run in its own mount namespace (unshare -m), it lays an overlay over the root
# file system whose changes go to a tmpfs, and runs dpkg chrooted into it. Nothing of the
# host changes: the overlay, the tmpfs and every mount go with the namespace.
#
#   unshare -m --propagation private sh install_in_throwaway_root.sh WORK_DIR PACKAGE.deb
#
# After each step it writes WORK_DIR/<step>.files (mode, owner, type and path of the
# package's paths), WORK_DIR/<step>.status (dpkg's status of the package) and
# WORK_DIR/<step>.log (dpkg's output). Exits 77 when the overlay cannot be mounted here.
set -eu
work=$1
deb=$2
prefix=/opt/vigil
unit=/lib/systemd/system/vigil-agent.service
layers=$work/layers
root=$work/root
mkdir -p "$layers" "$root"
mount -t tmpfs -o size=512m tmpfs "$layers" 2>/dev/null || exit 77
mkdir "$layers/upper" "$layers/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root" 2>/dev/null || exit 77
mount --rbind /proc "$root/proc"
mount --rbind /dev "$root/dev"
# No systemd in the view (/run is another file system, so the view's /run is the empty
# folder below it): the maintainer scripts then leave systemctl alone.
[ -d "$root/run/systemd/system" ] && exit 77
cp "$deb" "$root/tmp/package.deb"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
record() {
  in_root sh -c "find $prefix $unit -printf '%m %u:%g %y %p\n' 2>/dev/null | sort" >"$work/$1.files" || true
  in_root dpkg-query -W -f='${Status} ${Version}\n' vigil-agent >"$work/$1.status" 2>/dev/null || echo absent >"$work/$1.status"
  [ -e "$layers/upper/etc/passwd" ] && echo "passwd changed" >>"$work/$1.status"
  return 0
}
step() {
  name=$1
  shift
  in_root "$@" </dev/null >"$work/$name.log" 2>&1 || echo "exit $?" >>"$work/$name.log"
  record "$name"
}

step install dpkg -i /tmp/package.deb
in_root systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || echo "exit $?" >>"$work/verify.log"
# What an operator changes and what the agent writes: the configuration, a spooled batch,
# a downloaded plugin.
in_root sh -c "sed -i 's/\"loglevel\": \"INFO\"/\"loglevel\": \"WARN\"/' $prefix/etc/cfg.json &&
  echo '{\"spooled\":1}' >$prefix/var/spool/main/spooled.json && echo 'echo 1' >$prefix/plugins/p.sh"
step upgrade dpkg -i /tmp/package.deb
in_root sh -c "grep -c '\"loglevel\": \"WARN\"' $prefix/etc/cfg.json; cat $prefix/var/spool/main/spooled.json" \
  >"$work/upgrade.kept" 2>&1 || true
step remove dpkg -r vigil-agent
step purge dpkg -P vigil-agent
exit 0
