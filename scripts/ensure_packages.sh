# Sourced by the project's scripts: ensure_packages PKG... installs the Debian packages that
# are missing, and nothing when all are there. Fails when any of them cannot be installed.
ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages (install them as root): ${missing[*]}" >&2
    return 1
  fi
  echo "Installing: ${missing[*]}"
  # Another apt run (a parallel test run, the system's own updates) may hold apt's locks for
  # a while: wait for the install lock, and try the index update again while it is taken.
  local try
  for try in 1 2 3 4 5 6; do
    apt-get update -qq && break
    [ "$try" = 6 ] && { echo "apt-get update failed" >&2; return 1; }
    sleep 20
  done
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=900 "${missing[@]}" >/dev/null || {
    echo "Could not install: ${missing[*]}" >&2
    return 1
  }
}
