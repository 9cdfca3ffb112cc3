# Debian source packages for the builds that Debian ships no suitable binary of (sourced, not run):
#
#   debian_source_lists
#       writes deb-src entries derived from this machine's own Debian entries (same archives,
#       suites and keys; /etc/apt/sources.list.d/vornix-deb-src.sources) and refreshes those lists
#       only. Names no host: the machine's apt configuration does.
#   fetch_debian_source <package> <version> <directory> [<record file>]
#       unpacks the source of <package> into <directory> (kept if it exists): the version given
#       first; when the archive no longer serves it, the newest it lists with the same upstream
#       version, then the newest at all. Appends "<package> <version>" to the record file.
#
# Needs apt-get source (dpkg-dev) and root, or sudo.

DEBIAN_SOURCE_SUDO=""
if [ "$(id -u)" != 0 ]; then DEBIAN_SOURCE_SUDO=sudo; fi

debian_source_log() { echo "debian-source: $*" >&2; }

# deb-src entries for every Debian entry of this machine (same archives, suites and keys).
write_deb_src() {
  python3 - "$1" <<'PY'
import glob, re, sys
codename = ''
for line in open('/etc/os-release'):
    if line.startswith('VERSION_CODENAME='):
        codename = line.split('=', 1)[1].strip().strip('"')
out = []
def keep(suites):
    return any(s == codename or s.startswith(codename + '-') for s in suites.split())
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    if path.endswith('/vornix-deb-src.sources'):
        continue
    for stanza in re.split(r'\n\s*\n', open(path).read()):
        fields, last = {}, None
        for line in stanza.splitlines():
            if line.startswith('#') or not line.strip():
                continue
            if line[0].isspace() and last:
                fields[last] += '\n' + line
                continue
            name, _, value = line.partition(':')
            last = name.strip()
            fields[last] = value.strip()
        if 'deb' not in fields.get('Types', '').split() or fields.get('Enabled', 'yes') == 'no':
            continue
        if not keep(fields.get('Suites', '')):
            continue
        fields['Types'] = 'deb-src'
        out.append('\n'.join(f'{k}: {v}' for k, v in fields.items()))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r'\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)', line)
        if not m or not keep(m.group(3)):
            continue
        options = m.group(1) or ''
        signed = re.search(r'signed-by=(\S+?)[\s\]]', options)
        entry = f'Types: deb-src\nURIs: {m.group(2)}\nSuites: {m.group(3)}\nComponents: {m.group(4).strip()}'
        if signed:
            entry += f'\nSigned-By: {signed.group(1)}'
        out.append(entry)
if not out:
    sys.exit('no Debian entries for ' + codename + ' in the apt sources')
open(sys.argv[1], 'w').write('\n\n'.join(out) + '\n')
PY
}

debian_source_lists() {
  local list=/etc/apt/sources.list.d/vornix-deb-src.sources
  local fresh
  fresh=$(mktemp)
  write_deb_src "$fresh"
  if ! cmp -s "$fresh" "$list" 2>/dev/null; then
    $DEBIAN_SOURCE_SUDO install -m 644 "$fresh" "$list"
  fi
  rm -f "$fresh"
  $DEBIAN_SOURCE_SUDO apt-get update -qq -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts=/dev/null -o Dir::Etc::SourceList="$list" \
    -o APT::Get::List-Cleanup=0 >/dev/null
}

fetch_debian_source() {
  local pkg=$1 want=$2 dir=$3 record=${4:-/dev/null}
  [ -d "$dir" ] && return 0
  mkdir -p "$(dirname "$dir")"
  local upstream=${want%-*}
  local candidates
  candidates=$( (echo "$want"; apt-cache showsrc "$pkg" 2>/dev/null | sed -n 's/^Version: //p' |
                 sort -rV | awk -v u="$upstream" '{ if (index($0, u "-") == 1) print; else rest = rest $0 "\n" } END { printf "%s", rest }') |
               awk 'NF && !seen[$0]++')
  local v tmp
  for v in $candidates; do
    tmp=$(mktemp -d "$(dirname "$dir")/.fetch-XXXXXX")
    if (cd "$tmp" && apt-get source -qq --download-only "$pkg=$v" >/dev/null 2>&1); then
      debian_source_log "$pkg $v fetched"
      (cd "$tmp" && dpkg-source -q -x ./*.dsc unpacked)
      mv "$tmp/unpacked" "$dir"
      echo "$pkg $v" >> "$record"
      rm -rf "$tmp"
      return 0
    fi
    rm -rf "$tmp"
    debian_source_log "$pkg $v not served, trying an older one"
  done
  debian_source_log "no source of $pkg could be fetched"
  return 1
}
