#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, installs it into a scratch root (dpkg
# --root, dependencies not checked there: the host has them) and runs both programs' help from
# that root.
#   scripts/package-test.sh <build dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
jobs=${VORNIX_JOBS:-2}

cmake --build "$build" -j "$jobs" --target vornix-publish vornix-feed man
rm -f "$build"/vornix-publish_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vornix-publish_*.deb)
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
depends=$(dpkg-deb -f "$deb" Depends)
echo "package: depends on $depends"
# Every shared library the two programs load must come from a package the Depends name (which
# ones depends on how the build links: libsrtp2, protobuf and usrsctp may be linked in).
for program in vornix-publish vornix-feed; do
  for soname in $(objdump -p "$build/$program" | awk '$1 == "NEEDED" { print $2 }'); do
    # (awk reads to the end: an early exit would break the pipe under pipefail)
    path=$(ldconfig -p | awk -v so="$soname" '!found && $1 == so && /x86-64/ { print $NF; found = 1 }')
    real=$(readlink -f "$path")
    lib=""
    # dpkg knows a file by the path its package ships (/lib or /usr/lib, merged or not).
    for candidate in "$path" "$real" "${real#/usr}"; do
      lib=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 { print $1 }' || true)
      [ -n "$lib" ] && break
    done
    if [ -z "$lib" ]; then
      echo "package: no Debian package holds $soname ($program)" >&2
      exit 1
    fi
    case ", $depends," in
      *", $lib "* | *", $lib,"*) ;;
      *) echo "package: $lib ($soname, needed by $program) missing from Depends" >&2; exit 1 ;;
    esac
  done
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status"
# Dependencies are not installed in the scratch root: dpkg warns about each, which is expected.
if ! dpkg --root="$scratch" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$scratch/dpkg.log" 2>&1; then
  cat "$scratch/dpkg.log" >&2
  exit 1
fi
for f in usr/bin/vornix-publish usr/bin/vornix-feed usr/share/man/man1/vornix-publish.1.gz \
         usr/share/man/man1/vornix-feed.1.gz usr/share/doc/vornix-publish/README.md; do
  [ -f "$scratch/$f" ] || { echo "package: /$f is not installed" >&2; exit 1; }
done
dpkg --root="$scratch" -s vornix-publish | grep -q '^Status: install ok installed'

# Help from the installed copies: exit status 0 and their usage text.
out=$("$scratch/usr/bin/vornix-publish" -h 2>&1)
grep -q -- '-url string' <<<"$out" || { echo "package: vornix-publish -h printed: $out" >&2; exit 1; }
out=$("$scratch/usr/bin/vornix-feed" --help 2>&1)
grep -q -- '^usage: vornix-feed' <<<"$out" || { echo "package: vornix-feed --help printed: $out" >&2; exit 1; }
zcat "$scratch/usr/share/man/man1/vornix-feed.1.gz" | grep -q '^\.TH VORNIX-FEED 1'
echo "package: installed into a scratch root; both programs' help ran from there"
