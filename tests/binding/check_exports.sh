#!/usr/bin/env bash
# Compares the defined dynamic symbols of the library with the nine JNI names.
set -euo pipefail
prefix=Java_corvane_velto_hux_base_windows_registry_RegistryKey_
expected=$(printf '%s\n' JNI_OnLoad JNI_OnUnload "${prefix}exists" "${prefix}hasSubkeys" \
  "${prefix}hasValues" "${prefix}hasValue" "${prefix}getValue" \
  "${prefix}writeValue__Ljava_lang_String_2Ljava_lang_String_2" \
  "${prefix}writeValue__Ljava_lang_String_2I" | sort)
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  diff <(echo "$expected") <(echo "$actual") || true
  echo "1 failed: exports of $1 differ from the JNI names"
  exit 1
fi
echo "exports: the nine JNI names and nothing else"
echo "1 passed, 0 failed"
