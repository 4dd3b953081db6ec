#!/usr/bin/env bash
# Runs one JUnit class in a fresh JVM on a fresh copy of its .reg fixture.
# usage: run_junit.sh CLASS FIXTURE CLASSPATH LIBDIR [ENV=VALUE ...]
# The JVM (VDZ_JAVA, else java on PATH) runs with -Xcheck:jni; any JNI warning,
# or a warning that the library was loaded without native access, fails the run.
set -euo pipefail
class=$1 fixture=$2 classpath=$3 libdir=$4
shift 4
java=${VDZ_JAVA:-java}
# JDK 24 and later warn about (or deny) loading a library without this.
flags=()
"$java" --enable-native-access=ALL-UNNAMED -version >/dev/null 2>&1 && flags=(--enable-native-access=ALL-UNNAMED)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$fixture" "$work/registry.reg"
chmod 600 "$work/registry.reg"
log=$work/junit.log
status=0
env VUREDEDOVUZUZIV_REGISTRY="$work/registry.reg" VDZ_TEST_VAR=/opt/vdz VDZ_TEST_WORK="$work" \
  VDZ_TEST_CLASSPATH="$classpath" "$@" \
  "$java" -Xcheck:jni "${flags[@]}" -Djava.library.path="$libdir" \
    -jar /usr/share/java/junit-platform-console-standalone.jar \
    --class-path "$classpath" --select-class "$class" \
    --fail-if-no-tests --disable-banner --disable-ansi-colors --exclude-engine=junit-vintage --details=tree >"$log" 2>&1 || status=$?
cat "$log"
if grep -q -E 'WARNING in native method|FATAL ERROR in native method' "$log"; then
  echo "JNI check reported a problem" >&2
  exit 1
fi
if grep -q 'WARNING: A restricted method' "$log"; then
  echo "the JVM warned of a restricted method: a launcher lacks --enable-native-access" >&2
  exit 1
fi
# Every test stopped by an assumption (say, no way to act as another user):
# skipped, which ctest reports as such (SKIP_RETURN_CODE 77).
if [ "$status" -eq 0 ] && grep -q -E '^\[ +0 tests successful' "$log" && ! grep -q -E '^\[ +0 tests aborted' "$log"; then
  echo "skipped: every test was stopped by an assumption (reasons above)"
  exit 77
fi
exit "$status"
