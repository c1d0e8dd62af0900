# shellcheck shell=bash
# Debian source packages, for libraries built from them rather than taken as binaries:
# fetched with apt, checked against their .dsc, unpacked with Debian's patches applied.
# Sourced after packages.sh (as_root).  Messages go to stderr.

# The codename of this Debian release.
debian_codename() {
  local codename
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
  echo "${codename:-bookworm}"
}

# Makes apt know the sources of the Debian release CODENAME: when it has no source index
# of that release yet, adds deb-src twins of the system's Debian deb entries, with this
# release's codename in their suites replaced by CODENAME.  The twins of the system's own
# release go to kvtpng32-deb-src.sources, those of another to
# kvtpng32-deb-src-CODENAME.sources.
ensure_deb_src() {
  local codename=$1 system folder=/etc/apt/sources.list.d entries file target
  if apt-get indextargets --format "\$(CREATED_BY) \$(CODENAME)" 2>/dev/null |
    grep -qx "Sources $codename"; then
    return 0
  fi
  system=$(debian_codename)
  target=$folder/kvtpng32-deb-src.sources
  [[ $codename == "$system" ]] || target=$folder/kvtpng32-deb-src-$codename.sources
  entries=$(mktemp)
  for file in "$folder"/*.sources; do
    [[ -f $file && $file != "$folder"/kvtpng32-deb-src* ]] || continue
    grep -qE '^URIs:.*debian' "$file" || continue
    # Each deb stanza once more as deb-src, without its comments; stanzas that are deb-src
    # already are skipped.
    awk -v RS= -v from="$system" -v to="$codename" '
      /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ {
        lines = split($0, line, "\n")
        for (i = 1; i <= lines; ++i) {
          if (line[i] ~ /^#/) continue
          if (line[i] ~ /^Types:/) line[i] = "Types: deb-src"
          else if (line[i] ~ /^Suites:/) gsub(from, to, line[i])
          printf "%s\n", line[i]
        }
        printf "\n"
      }' "$file" >>"$entries"
  done
  if [[ ! -s $entries && -f /etc/apt/sources.list ]]; then
    sed -n "/^deb .*debian/{s/^deb /deb-src /;s/ $system\\([- ]\\)/ $codename\\1/g;p}" \
      /etc/apt/sources.list >"$entries"
    target=${target%.sources}.list
  fi
  if [[ ! -s $entries ]]; then
    rm -f "$entries"
    echo "no Debian entry in the apt sources to copy for $codename" >&2
    return 1
  fi
  as_root install -m 644 "$entries" "$target"
  rm -f "$entries"
  echo "added $target" >&2
  as_root apt-get -o DPkg::Lock::Timeout=600 update -qq >&2
}

# Downloads the source of PACKAGE from the first of the SUITEs (newest first) that serves
# it into the folder DEST, which it replaces.  A suite may list a version whose files
# the mirror no longer has (a security update, say); the next suite is tried then.
fetch_debian_source() {
  local package=$1 dest=$2 suite work
  shift 2
  work=$(mktemp -d)
  # apt downloads as its own user where that user can write.
  if ((EUID == 0)) && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
  for suite in "$@"; do
    if (cd "$work" && apt-get source -qq --download-only "$package/$suite" >/dev/null 2>&1); then
      rm -rf "$dest.new"
      mkdir -p "$(dirname "$dest")"
      mv "$work" "$dest.new"
      rm -rf "$dest"
      mv "$dest.new" "$dest"
      return 0
    fi
    echo "no source of $package served from $suite" >&2
    rm -rf "${work:?}"/*
  done
  rm -rf "$work"
  echo "no source of $package could be fetched (tried: $*)" >&2
  return 1
}

# The .dsc file in the folder SOURCES.
debian_dsc() {
  local dsc=("$1"/*.dsc)
  [[ -f ${dsc[0]} ]] || return 1
  echo "${dsc[0]}"
}

# Checks every file that the .dsc in SOURCES lists against its SHA-256 sum.
verify_debian_source() {
  local sources=$1 dsc sum name
  dsc=$(debian_dsc "$sources") || { echo "no .dsc in $sources" >&2; return 1; }
  while read -r sum _ name; do
    [[ -f $sources/$name ]] || { echo "missing $name" >&2; return 1; }
    echo "$sum  $sources/$name" | sha256sum --quiet -c - || return 1
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
}

# Unpacks the upstream tarball of the source in SOURCES into DEST, lays Debian's folder
# over it and applies debian/patches in the order of its series file.
unpack_debian_source() {
  local sources=$1 dest=$2 orig debian line patch level applied=0
  orig=("$sources"/*.orig.tar.*)
  debian=("$sources"/*.debian.tar.*)
  mkdir -p "$dest"
  tar -xf "${orig[0]}" -C "$dest" --strip-components=1
  tar -xf "${debian[0]}" -C "$dest"
  if [[ -f $dest/debian/patches/series ]]; then
    while read -r line; do
      line=${line%%#*}
      read -r patch level <<<"$line"
      [[ -n ${patch:-} ]] || continue
      patch -d "$dest" -s -N "${level:--p1}" <"$dest/debian/patches/$patch"
      applied=$((applied + 1))
    done <"$dest/debian/patches/series"
  fi
  echo "applied $applied Debian patches to $(basename "$(debian_dsc "$sources")" .dsc)" >&2
}
