# Sourced by scripts that run the program: private_tmp OPTIONS PATH... mounts a fresh tmpfs
# on /tmp (the caller is already in a private mount namespace), then binds back the first
# element under /tmp of every PATH that lies there, so that a checkout or build directory in
# /tmp stays reachable. It also unsets TMPDIR in the caller, so that the program's report goes
# to the fresh /tmp rather than to a TMPDIR outside it. Fails when any step does.
private_tmp() {
  local opts=$1 p top fd
  shift
  local tops=() fds=()
  for p in "$@"; do
    p=$(realpath -m "$p")
    [[ $p == /tmp/* ]] || continue
    top=${p#/tmp/}
    top=/tmp/${top%%/*}
    [[ " ${tops[*]} " == *" $top "* ]] && continue
    # Held open across the mount: the kernel follows /proc/self/fd to the hidden directory.
    exec {fd}<"$top" || return 1
    tops+=("$top")
    fds+=("$fd")
  done
  mount -t tmpfs -o "$opts" tmpfs /tmp || return 1
  local i
  for i in "${!tops[@]}"; do
    mkdir -p "${tops[$i]}" &&
      mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${tops[$i]}" || return 1
    exec {fds[$i]}<&-
  done
  unset TMPDIR
}
