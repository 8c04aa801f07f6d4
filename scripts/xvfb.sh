# Sourced by the scripts and tests that drive programs under a virtual X server.
# start_xvfb DIR [XVFB_OPTION...] starts Xvfb on a display that the server picks itself, waits
# until that display answers a client, and exports DISPLAY naming it; the server's pid is left
# in $xvfb_pid (the caller stops it) and its log in DIR/xvfb.log. A fixed display number would
# let two runs, a desktop or any other server that holds or gives up that number take the
# test's programs to the wrong server; the server only settles on a number whose every
# listening socket it could get. The server never resets: by default it resets whenever its
# last client leaves (each xdotool call is one), and drops a client that connects meanwhile,
# which then "cannot open display". Fails when the server names no display, or that display
# does not answer, within 20 s.
start_xvfb() {
  local dir=$1 n=
  shift
  rm -f "$dir/xvfb-display"
  Xvfb -displayfd 3 -nolisten tcp -noreset "$@" 3>"$dir/xvfb-display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local _
  for _ in $(seq 200); do
    n=$(head -n 1 "$dir/xvfb-display" 2>/dev/null)
    [[ $n =~ ^[0-9]+$ ]] && break
    n=
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
      return 1
    fi
    sleep 0.1
  done
  if [[ -z $n ]]; then
    echo "Xvfb named no display within 20 s: $(cat "$dir/xvfb.log")" >&2
    return 1
  fi
  export DISPLAY=:$n
  for _ in $(seq 200); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "display $DISPLAY does not answer: $(cat "$dir/xvfb.log")" >&2
  return 1
}
