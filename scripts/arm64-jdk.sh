#!/usr/bin/env bash
# Debian's arm64 JVM, unpacked into a private root for qemu-aarch64-static -L:
# apt runs on its own state, cache and architecture (arm64), downloads the JRE
# and everything it depends on, and dpkg-deb -x unpacks them. Nothing is
# installed on the host, no host package changes, and no host apt lock is taken.
# usage: arm64-jdk.sh FOLDER   (the root ends up in FOLDER/root)
# Prints the path of the arm64 java on success.
set -euo pipefail
folder=$(realpath -m "$1")
package=openjdk-17-jre-headless
root=$folder/root
done_mark=$folder/root.done
java_glob="$root/usr/lib/jvm/*-arm64/bin/java"

if [ -f "$done_mark" ] && compgen -G "$java_glob" >/dev/null; then
  compgen -G "$java_glob" | head -n1
  exit 0
fi

apt_dir=$folder/apt
mkdir -p "$apt_dir"/{lists/partial,archives/partial,dpkg,etc/sources.list.d,etc/preferences.d}
: >"$apt_dir/dpkg/status"
# The host's Debian sources (and their keyrings), read as they are.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && cp "$f" "$apt_dir/etc/${f#/etc/apt/}"
done
options=(
  -o APT::Architecture=arm64 -o APT::Architectures::=arm64
  -o Dir::State="$apt_dir" -o Dir::State::lists="$apt_dir/lists" -o Dir::State::status="$apt_dir/dpkg/status"
  -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives"
  -o Dir::Etc::sourcelist="$apt_dir/etc/sources.list" -o Dir::Etc::sourceparts="$apt_dir/etc/sources.list.d"
  -o Dir::Etc::preferences="$apt_dir/etc/preferences" -o Dir::Etc::preferencesparts="$apt_dir/etc/preferences.d"
  -o Debug::NoLocking=true -o APT::Sandbox::User="$(id -un)"
  -o Acquire::Languages=none -o APT::Install-Recommends=false
)
apt-get "${options[@]}" -q update >"$folder/apt-update.log" 2>&1 \
  || { cat "$folder/apt-update.log" >&2; exit 1; }
# From an empty package database apt resolves the whole closure, C library included.
apt-get "${options[@]}" -q -y --download-only install "$package" >"$folder/apt-download.log" 2>&1 \
  || { cat "$folder/apt-download.log" >&2; exit 1; }

rm -rf "$root"
mkdir -p "$root"
for deb in "$apt_dir"/archives/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
# Absolute links (the JVM's jvm.cfg, ld.so's own) would resolve on the host:
# point them inside the root, relatively, so the folder may move.
while IFS= read -r -d '' link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$root$target")" "$link" ;;
  esac
done < <(find "$root" -type l -print0)
compgen -G "$java_glob" >/dev/null || { echo "no arm64 java in $root" >&2; exit 1; }
touch "$done_mark"
compgen -G "$java_glob" | head -n1
