#!/usr/bin/env bash
# Checks that a Linux veldmark is a hardened build: hardening-check (Debian's devscripts) on the
# program, and, given the build folder it came from, the compile commands of the program's own
# sources, the CET notes on their objects, and a probe compiled with one of those commands.
#
# Usage: scripts/check_hardening.sh BINARY [BUILD_DIR]
# Exits 0 when every check passes, 1 when one fails or cannot be made (a missing tool fails).
#
# Its lines for PIE, stack protector, fortified functions, read-only relocations and immediate
# binding must all say yes on the program. Two of its lines are judged from what the program
# happens to contain:
# - "Stack clash protection" wants a probe, which only a frame larger than a page gets.
# - "Control flow integrity" wants the program's CET note, which Debian 12's C start files
#   (crt1.o and friends) lack, so the linker drops it from any program.
# Those two are shown from BUILD_DIR instead: the probe has the code each one needs, and the
# program's objects carry the CET note. Without BUILD_DIR they are not checked.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
binary=${1:?usage: check_hardening.sh BINARY [BUILD_DIR]}
build=${2:-}
failed=0
ok() { echo "  ok: $*"; }
bad() { echo "  FAILED: $*" >&2; failed=1; }

for tool in hardening-check readelf objdump; do
  command -v "$tool" >/dev/null || { bad "$tool is not installed (devscripts, binutils)"; exit 1; }
done
[[ -f $binary ]] || { bad "no program at $binary"; exit 1; }

echo "== hardening-check $binary"
report=$(hardening-check "$binary" 2>&1)
echo "$report"
# line NAME: what hardening-check says on NAME's line (the text after the colon).
line() { sed -n "s/^ $1: //p" <<<"$report"; }
for name in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
  "Read-only relocations" "Immediate binding"; do
  [[ $(line "$name") == yes* ]] && ok "$name" || bad "$name: $(line "$name")"
done
if [[ -z $build ]]; then
  echo "stack clash protection and control flow integrity not checked: no build folder given"
  ((failed == 0)) && echo "hardening checks passed" || echo "hardening checks FAILED" >&2
  exit $failed
fi

echo "== compile commands in $build"
commands=$build/compile_commands.json
[[ -f $commands ]] || { bad "no $commands"; exit 1; }
# One line per source of the program (app/, readers/, platform/): FILE<TAB>OUTPUT<TAB>COMMAND,
# the command's arguments joined by spaces (no argument of ours holds one).
program=$(python3 - "$commands" "$(cd "$here/.." && pwd)" <<'EOF'
import json, os, shlex, sys
source = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    rel = os.path.relpath(entry["file"], source)
    if rel.split(os.sep)[0] in ("app", "readers", "platform"):
        args = entry.get("arguments") or shlex.split(entry["command"])
        out = entry.get("output") or args[args.index("-o") + 1]
        print("%s\t%s\t%s" % (rel, os.path.join(entry["directory"], out), " ".join(args)))
EOF
) || { bad "cannot read $commands"; exit 1; }
[[ -n $program ]] || { bad "$commands names no source of the program"; exit 1; }
wanted=(-fstack-protector-strong -D_FORTIFY_SOURCE=3 -Wformat -Werror=format-security
  -fstack-clash-protection -fcf-protection -fPIE)
declare -A lacking=()
while IFS=$'\t' read -r file _ command; do
  for flag in "${wanted[@]}" -O; do
    if [[ $flag == -O ]]; then
      [[ " $command " =~ \ -O[1-3s]\  ]] && continue
    else
      [[ " $command " == *" $flag "* ]] && continue
    fi
    lacking[$flag]+=" $file"
  done
done <<<"$program"
for flag in "${wanted[@]}" -O; do
  [[ -z ${lacking[$flag]:-} ]] || bad "compiled without $flag:${lacking[$flag]}"
done
((${#lacking[@]})) || ok "every source of the program is compiled with ${wanted[*]} and -O"

# The CET note (IBT and SHSTK) on each of the program's objects.
unmarked=
while IFS=$'\t' read -r file object _; do
  readelf -n "$object" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK' || unmarked+=" $file"
done <<<"$program"
[[ -z $unmarked ]] && ok "every object of the program is marked for IBT and SHSTK" ||
  bad "objects without the IBT and SHSTK note:$unmarked"

echo "== probe built with the command for $(head -n 1 <<<"$program" | cut -f1)"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
read -r -a args <<<"$(head -n 1 <<<"$program" | cut -f3)"
probe=()
skip=0
for arg in "${args[@]}"; do
  if ((skip)); then skip=0; continue; fi
  case $arg in
    -o | -MF | -MT | -MQ) skip=1 ;;
    -c | -MD | -MMD) ;;
    *.cpp | *.cc) ;;
    *) probe+=("$arg") ;;
  esac
done
if ! "${probe[@]}" -c "$here/../tests/hardening/probe.cpp" -o "$scratch/probe.o" \
  2>"$scratch/err"; then
  bad "the probe does not compile: $(cat "$scratch/err")"
  exit 1
fi
symbols=$(readelf -sW "$scratch/probe.o")
grep -qw '__memcpy_chk' <<<"$symbols" && ok "fortified: an unchecked copy calls __memcpy_chk" ||
  bad "fortify: the probe's copy does not call __memcpy_chk"
grep -qw '__stack_chk_fail' <<<"$symbols" && ok "stack protector: the probe has a canary" ||
  bad "stack protector: no __stack_chk_fail in the probe"
# GCC probes each page with "orq $0x0,(%rsp)", clang with "movq $0x0,(%rsp)".
frame=$(objdump -d --no-show-raw-insn "$scratch/probe.o" |
  sed -n '/<veldmarkProbeLargeFrame>:/,/^$/p')
grep -qE '(or|mov)q? +\$0x0,(-?0x[0-9a-f]+)?\(%rsp\)' <<<"$frame" &&
  ok "stack clash: the probe's 256 KiB frame is touched page by page" ||
  bad "stack clash: the probe's large frame is not probed"
readelf -n "$scratch/probe.o" | grep -q 'x86 feature: IBT, SHSTK' &&
  ok "control flow: the probe is marked for IBT and SHSTK" ||
  bad "control flow: the probe has no IBT and SHSTK note"
objdump -d "$scratch/probe.o" | grep -qw endbr64 &&
  ok "control flow: functions begin with endbr64" || bad "control flow: no endbr64 in the probe"

((failed == 0)) && echo "hardening checks passed" || echo "hardening checks FAILED" >&2
exit $failed
