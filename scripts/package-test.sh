#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, checks its version and its copyright
# file, installs it into a scratch root (dpkg --root, dependencies not checked there: the host has
# them) and runs both programs' help from that root.
#   scripts/package-test.sh <build dir>
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
jobs=${VORNIX_JOBS:-2}

root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(vornix_publish VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# The notices are written from the programs' link maps; a library without an entry fails here.
cmake --build "$build" -j "$jobs" --target vornix-publish vornix-feed man notices
rm -f "$build"/vornix-publish_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/vornix-publish_*.deb)
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KiB"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] ||
  { echo "package: version $(dpkg-deb -f "$deb" Version), CMakeLists.txt says $version" >&2; exit 1; }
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
doc=usr/share/doc/vornix-publish
for f in usr/bin/vornix-publish usr/bin/vornix-feed usr/share/man/man1/vornix-publish.1.gz \
         usr/share/man/man1/vornix-feed.1.gz $doc/README.md $doc/THIRD_PARTY_NOTICES $doc/copyright; do
  [ -f "$scratch/$f" ] || { echo "package: /$f is not installed" >&2; exit 1; }
done
dpkg --root="$scratch" -s vornix-publish | grep -q '^Status: install ok installed'
head -n 1 "$scratch/$doc/THIRD_PARTY_NOTICES" | grep -qx "THIRD-PARTY NOTICES: vornix-publish $version"
# The copyright file in Debian's machine-readable format: a header paragraph naming the format,
# then paragraphs of "Field: value" lines with indented continuations ("." for an empty line),
# a Files paragraph with its Copyright and License, every License naming a licence.
python3 - "$scratch/$doc/copyright" <<'PY'
import re, sys
text = open(sys.argv[1], encoding='utf-8').read()
paragraphs = [p for p in re.split(r'\n[ \t]*\n', text.strip('\n'))]
problems = []
parsed = []
for n, p in enumerate(paragraphs, 1):
    fields, last = {}, None
    for line in p.split('\n'):
        if line[:1] in (' ', '\t'):
            if last is None or line.strip() == '':
                problems.append(f'paragraph {n}: stray continuation {line!r}')
            continue
        m = re.fullmatch(r'([A-Za-z][A-Za-z-]*):(.*)', line)
        if not m:
            problems.append(f'paragraph {n}: not a field: {line!r}')
            continue
        last = m.group(1)
        if last in fields:
            problems.append(f'paragraph {n}: {last} twice')
        fields[last] = m.group(2).strip()
    parsed.append(fields)
if not parsed or parsed[0].get('Format') != 'https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/':
    problems.append('the first paragraph does not name the format 1.0')
files = [f for f in parsed[1:] if 'Files' in f]
if not files:
    problems.append('no Files paragraph')
for f in files:
    for field in ('Copyright', 'License'):
        if not f.get(field):
            problems.append(f'Files: {f["Files"]} has no {field}')
if problems:
    sys.exit('package: copyright file: ' + '; '.join(problems))
PY

# Help from the installed copies: exit status 0 and their usage text.
out=$("$scratch/usr/bin/vornix-publish" -h 2>&1)
grep -q -- '-url string' <<<"$out" || { echo "package: vornix-publish -h printed: $out" >&2; exit 1; }
# The installed program says its version at debug level.
out=$(VORNIX_LOG_LEVEL=debug "$scratch/usr/bin/vornix-publish" -h 2>&1)
grep -qE "^[0-9/]+ [0-9:]+ DEBUG vornix-publish ${version//./\\.} \(linux\)$" <<<"$out" ||
  { echo "package: no version line at debug level in: $out" >&2; exit 1; }
out=$("$scratch/usr/bin/vornix-feed" --help 2>&1)
grep -q -- '^usage: vornix-feed' <<<"$out" || { echo "package: vornix-feed --help printed: $out" >&2; exit 1; }
zcat "$scratch/usr/share/man/man1/vornix-feed.1.gz" | grep -q '^\.TH VORNIX-FEED 1'
echo "package: version $version; installed into a scratch root with its notices and copyright file; both programs' help ran from there"
