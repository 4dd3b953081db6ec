#!/usr/bin/env bash
# A tour of the reg command and the library on a fresh portable registry:
# every command is echoed before its output. Builds nothing; run it after the
# build, from anywhere:  examples/demo.sh   (VUREDEDOVUZUZIV_BUILD picks another
# build folder than ./build). Exits 1 when a command does not end as shown.
set -euo pipefail

root=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)
build=$(cd -- "${VUREDEDOVUZUZIV_BUILD:-$root/build}" && pwd -P)
export VUREDEDOVUZUZIV_BUILD=$build
export VUREDEDOVUZUZIV_REGISTRY=$build/demo/registry.reg
rm -rf -- "$build/demo"
mkdir -p -- "$build/demo"
cd -- "$root"
PATH=$root/bin:$PATH
java=${JAVA:-${JAVA_HOME:+$JAVA_HOME/bin/}java}
# JDK 24 and later warn when a library is loaded without native access granted.
native_access=()
"$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && native_access=(--enable-native-access=ALL-UNNAMED)
key='HKCU\Software\VureDedovuzuZiv\Demo'

# Echoes the command as it would be typed in a shell (words with spaces,
# backslashes or other shell characters quoted, so a pasted line works), then runs it.
echo_command() {
  local word line='$'
  for word in "$@"; do
    [[ $word != '|' && $word =~ [^A-Za-z0-9_./:=,+-] ]] && word="'${word//\'/\'\\\'\'}'"
    line+=" $word"
  done
  printf '\n%s\n' "$line"
}

# A command that must succeed.
show() {
  echo_command "$@"
  "$@"
}

# A command that must fail: its exit code is shown.
show_failing() {
  echo_command "$@"
  local code=0
  "$@" || code=$?
  echo "(exit code $code)"
  if ((code == 0)); then
    echo "demo: that command should have failed" >&2
    exit 1
  fi
}

echo "# The portable registry of this demo: $VUREDEDOVUZUZIV_REGISTRY"
echo "# A fresh registry: the key the Java example needs is created first"
show reg add 'HKCU\Software\Example' /f
show reg check examples/demo.reg
show reg import examples/demo.reg

echo
echo "# The key with every value of examples/demo.reg, as stored (REG_EXPAND_SZ unexpanded)"
show reg query "$key"
show reg query "$key" /v BigEndian
show reg query 'HKCU\Software\VureDedovuzuZiv' /s /f hello

echo
echo "# Writing: every type, into keys created as needed"
show reg add "$key\New\Deeper" /v Greeting /d "Grüße, reg"
show reg add "$key\New\Deeper" /v Answer /t REG_DWORD /d 0x2A
show reg add "$key\New\Deeper" /v Paths /t REG_MULTI_SZ /d 'first\0second'
show reg add "$key\New\Deeper" /v Large /t REG_QWORD /d 0x123456789
show reg add "$key\New\Deeper" /v Raw /t REG_BINARY /d 00ff10
show reg add "$key\New\Deeper" /v Home /t REG_EXPAND_SZ /d '%HOME%/cfg'
show reg query "$key\New" /s
echo_command echo yes \| reg add "$key\New\Deeper" /v Answer /t REG_DWORD /d 7
echo yes | reg add "$key\New\Deeper" /v Answer /t REG_DWORD /d 7
show reg copy "$key\New" 'HKCU\Software\VureDedovuzuZiv\Copy' /s /f
show reg compare "$key\New" 'HKCU\Software\VureDedovuzuZiv\Copy' /s
show reg add 'HKCU\Software\VureDedovuzuZiv\Copy\Deeper' /v Answer /t REG_DWORD /d 8 /f
echo "# (compare exits with 2 when the keys differ)"
show_failing reg compare "$key\New" 'HKCU\Software\VureDedovuzuZiv\Copy' /s
show reg delete "$key\New\Deeper" /v Raw /f
show reg delete 'HKCU\Software\VureDedovuzuZiv\Copy' /f

echo
echo "# What fails, and how it says so"
show_failing reg query "$key" /v Missing
show_failing reg query 'HKCU\Software\VureDedovuzuZiv\Nowhere' /ve
echo "# (an existing value without /f and no answer on stdin stays as it is)"
show_failing reg add "$key" /v Count /t REG_DWORD /d 12 </dev/null
show_failing reg add "$key" /v Count /t REG_DWORD /d twelve
show_failing reg query HKXY\\Software /ve
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Broken]\n"Count"=dword:12z\n' \
  >"$build/demo/broken.reg"
show cat "$build/demo/broken.reg"
show_failing reg check "$build/demo/broken.reg"

echo
echo "# Export: reg.exe's file (UTF-16LE, version 5, CRLF), shown here as UTF-8"
show reg export 'HKCU\Software\VureDedovuzuZiv' "$build/demo/export.reg" /y
echo_command iconv -f UTF-16LE -t UTF-8 "$build/demo/export.reg"
iconv -f UTF-16LE -t UTF-8 "$build/demo/export.reg" | tr -d '\r'

echo
echo "# The library from Java, with nothing but the jar on the class path"
show "$java" "${native_access[@]}" -cp "$build/lib/VureDedovuzuZiv.jar" examples/Example.java
