#!/usr/bin/env bash
# Runs the README's set-up commands exactly as the README writes them, as root, on a minimal
# Debian 12: a root made with `debootstrap --variant=minbase bookworm` from the Debian mirror
# that this machine's apt sources name, plus git, holding a clone of this repository's
# committed HEAD. Prints each command's exit status and time. Takes 20 to 35 minutes and a
# few GiB of disk; not part of CI: run it whenever the set-up changes.
#
# Usage (as root): bash scripts/test_fresh.sh [WORK_DIR]        (default: build-fresh)
# The root is made in WORK_DIR/root; each command's output is also kept in WORK_DIR/*.log.
# The root is removed after a run in which every command passed, and kept for a look after
# one that failed (KEEP_ROOT=1 always keeps it). Exits 0 when every command exited 0.
#
# Everything runs in a private mount namespace of its own: the mounts the root needs (/proc,
# /sys, /dev, and the root bound onto itself so that `unshare -m` works inside) are never seen
# outside it, and go with it however the script ends.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(realpath -m "${1:-$src/build-fresh}")
target=$work/root

say() { printf '\n==== %s\n' "$*"; }
die() {
  echo "test_fresh.sh: $*" >&2
  exit 1
}

# Processes whose root is the fresh root: whatever a command there left running.
processes_inside() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $r == "$target" || $r == "$target"/* ]] && echo "${p#/proc/}"
  done
  return 0
}

stop_processes_inside() {
  local pids
  pids=$(processes_inside)
  [[ -z $pids ]] && return 0
  echo "stopping processes left in the root: $(echo $pids)"
  kill $pids 2>/dev/null || true
  sleep 2
  pids=$(processes_inside)
  if [[ -n $pids ]]; then kill -KILL $pids 2>/dev/null || true; fi
}

# Mount points at or below the root in this namespace.
mounts_inside() {
  awk -v t="$target" '$5 == t || index($5, t "/") == 1 { print $5 }' /proc/self/mountinfo
}

if [[ -z ${VELDMARK_FRESH_INSIDE:-} ]]; then
  [[ $(id -u) == 0 ]] || die "run it as root: it needs debootstrap, chroot and mounts"
  [[ $work != *[[:space:]]* ]] || die "the work folder's path must not hold blanks: $work"
  git -C "$src" rev-parse --verify -q HEAD >/dev/null || die "$src is not a git checkout"
  source "$src/scripts/ensure_packages.sh"
  ensure_packages debootstrap git
  command -v unshare >/dev/null || die "unshare is missing"
  [[ -z $(mounts_inside) ]] || die "something is mounted under $target; unmount it first"
  stop_processes_inside
  set +e
  VELDMARK_FRESH_INSIDE=1 unshare -m --propagation private "$BASH" "$0" "$@"
  status=$?
  set -e
  stop_processes_inside
  # Seen from here, the root holds no mounts: they lived in the namespace alone.
  if [[ -d $target && ($status == 0 && ${KEEP_ROOT:-} != 1) ]]; then
    [[ -z $(mounts_inside) ]] || die "something is mounted under $target; not removing it"
    rm -rf --one-file-system "$target"
  elif [[ -d $target ]]; then
    echo "The root is kept in $target (chroot $target /bin/bash to look around)."
  fi
  exit $status
fi

# From here on, inside the private mount namespace.
cleanup() {
  stop_processes_inside
  local m
  for _ in 1 2 3; do
    m=$(mounts_inside)
    [[ -z $m ]] && return 0
    umount -R "$target" 2>/dev/null || true
  done
  m=$(mounts_inside)
  [[ -z $m ]] || umount -R -l "$target" || echo "could not unmount: $m" >&2
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# "URI SUITE COMPONENT..." for each deb entry of the machine's apt sources, in both formats.
apt_entries() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
      awk '$1 == "deb" && NF >= 3 { $1 = ""; sub(/^ +/, ""); print }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk '
      function flush(  n, m, i, j, u, s) {
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled != "no") {
          n = split(uris, u, /[ \t]+/)
          m = split(suites, s, /[ \t]+/)
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], comps
        }
        types = uris = suites = comps = enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        key = tolower($0); sub(/[ \t]*:.*/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
        if (key == "types") types = val
        else if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "components") comps = val
        else if (key == "enabled") enabled = tolower(val)
      }
      END { flush() }' "$f"
  done
}

entries=$(apt_entries)
mirror=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$entries")
[[ -n $mirror ]] || die "no apt source of this machine names the suite bookworm"
# What a Debian 12 install points apt at: the release, its updates and its security fixes,
# from wherever this machine takes them.
root_sources=$(awk '$2 ~ /^bookworm(-updates|-security)?$/ { print "deb", $0 }' <<<"$entries" |
  awk '!seen[$0]++')
proxy=$(apt-config dump 2>/dev/null | sed -n 's/^Acquire::http::Proxy "\(.*\)";$/\1/p' | head -n 1)
[[ -n $proxy && $proxy != DIRECT ]] && export http_proxy=$proxy || proxy=
commit=$(git -C "$src" rev-parse HEAD)

say "minimal Debian 12 root in $target, from $mirror"
[[ -n $(git -C "$src" status --porcelain) ]] &&
  echo "note: $src has uncommitted changes; only the committed HEAD is tested"
stop_processes_inside
rm -rf --one-file-system "$target"
mkdir -p "$target"
start=$SECONDS
debootstrap --variant=minbase bookworm "$target" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  die "debootstrap failed; its log is $work/debootstrap.log"
}
echo "debootstrap: $((SECONDS - start)) s"
printf '%s\n' "$root_sources" >"$target/etc/apt/sources.list"
[[ -n $proxy ]] && printf 'Acquire::http::Proxy "%s";\n' "$proxy" >"$target/etc/apt/apt.conf.d/01proxy"

# The root as its own mount point, so that `unshare -m --propagation private` works in it.
mount --bind "$target" "$target"
mount -t proc proc "$target/proc"
mount --rbind /sys "$target/sys"
mount --rbind /dev "$target/dev" # with /dev/pts and /dev/shm

# Runs a command line in the root as root, in a plain login environment.
in_root() {
  env -i HOME=/root TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    chroot "$target" /bin/bash -c "$1" </dev/null
}

say "git, and a clone of $commit"
in_root "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
  --no-install-recommends git >/dev/null" >"$work/git.log" 2>&1 || {
  cat "$work/git.log" >&2
  die "git could not be installed in the root"
}
git -C "$src" bundle create "$target/root/veldmark.bundle" HEAD 2>/dev/null
in_root "git clone -q -c advice.detachedHead=false /root/veldmark.bundle /root/veldmark && \
  rm /root/veldmark.bundle && git -C /root/veldmark log --oneline -1"

# The README's commands: the lines of its first sh block.
mapfile -t commands < <(awk '/^```/ { if (inside) exit; if ($0 == "```sh") inside = 1; next }
  inside && NF' "$target/root/veldmark/README.md")
((${#commands[@]})) || die "the README holds no sh block of commands"
echo "The README's commands:"
printf '  %s\n' "${commands[@]}"

results=() passed=0 failed=0
i=0
for command in "${commands[@]}"; do
  i=$((i + 1))
  log=$work/command-$i.log
  say "$command"
  start=$SECONDS
  : >"$log"
  (
    set +e
    in_root "cd /root/veldmark && $command" >"$log" 2>&1
    echo $? >"$log.status"
  ) &
  runner=$!
  tail -n +1 -f --pid=$runner "$log" &
  tailer=$!
  wait $runner || true
  wait $tailer || true
  status=$(cat "$log.status" 2>/dev/null || echo "?")
  elapsed=$((SECONDS - start))
  line=$(printf 'status %s after %d min %02d s: %s' "$status" $((elapsed / 60)) $((elapsed % 60)) \
    "$command")
  echo "$line"
  results+=("$line")
  if [[ $status == 0 ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  stop_processes_inside
done

say "disk taken by the builds in the clone"
in_root "cd /root/veldmark && du -sh build* 2>/dev/null; du -sch build* 2>/dev/null | tail -n 1" || true

say "summary: Debian $(cat "$target/etc/debian_version") minbase from $mirror, commit ${commit:0:12}"
printf '%s\n' "${results[@]}"
echo "Logs: $work/command-*.log"
echo "$passed passed, $failed failed"
((failed == 0))
