# shellcheck shell=bash
# Debian source packages, for libraries built from them rather than taken as binaries:
# fetched with apt, checked against their .dsc, unpacked with Debian's patches applied.
# Messages go to stderr.

# The codename of this Debian release.
debian_codename() {
  local codename
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release 2>/dev/null | tr -d '"')
  echo "${codename:-bookworm}"
}

# apt for source packages, with a configuration of its own that leaves the system's as it
# is: a source list, state (the package lists) and cache of its own in the folder
# debian_source_apt_folder.  Its deb-src entries are twins of the system's Debian deb
# entries, one set for each release that a fetch asks for, with this release's codename in
# their suites replaced.  Needs no root: apt then writes only there.
debian_source_apt_folder() {
  echo "${KVTPNG32_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kvtpng32}/apt"
}

# apt-get with the private configuration's options, set by prepare_source_apt.
source_apt_get=()

# The deb-src twins of the system's Debian deb entries for the release CODENAME, as deb822
# stanzas.
deb_src_stanzas() {
  local codename=$1 system file folder=/etc/apt/sources.list.d
  system=$(debian_codename)
  for file in "$folder"/*.sources; do
    # The files that earlier versions of the scripts added there are no model.
    [[ -f $file && $file != "$folder"/kvtpng32-deb-src* ]] || continue
    # Each Debian deb stanza once more as deb-src, without its comments.
    awk -v RS= -v from="$system" -v to="$codename" '
      /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ && /URIs:[^\n]*debian/ {
        lines = split($0, line, "\n")
        for (i = 1; i <= lines; ++i) {
          if (line[i] ~ /^#/) continue
          if (line[i] ~ /^Types:/) line[i] = "Types: deb-src"
          else if (line[i] ~ /^Suites:/) gsub(from, to, line[i])
          printf "%s\n", line[i]
        }
        printf "\n"
      }' "$file"
  done
}

# The same as one-line entries, from a system that has only sources.list.
deb_src_lines() {
  local codename=$1 system
  system=$(debian_codename)
  [[ -f /etc/apt/sources.list ]] || return 0
  sed -n "/^deb .*debian/{s/^deb /deb-src /;s/ $system\\([- ]\\)/ $codename\\1/g;p}" \
    /etc/apt/sources.list
}

# Makes the private configuration serve the sources of the Debian releases CODENAME...,
# besides those it served already, and sets source_apt_get.  Its lists are fetched anew
# when its entries changed or are a day old.
prepare_source_apt() {
  local folder codename codenames stanzas lines
  folder=$(debian_source_apt_folder)
  codenames=$({
    cat "$folder/codenames" 2>/dev/null
    printf '%s\n' "$@"
  } | sort -u)
  mkdir -p "$folder/sources.list.d" "$folder/state/lists/partial" "$folder/cache/archives/partial"
  source_apt_get=(apt-get -qq -o "Dir::Etc::SourceList=$folder/sources.list"
    -o "Dir::Etc::SourceParts=$folder/sources.list.d" -o "Dir::State=$folder/state"
    -o "Dir::Cache=$folder/cache" -o DPkg::Lock::Timeout=600)
  # Root's apt downloads as its own user where that user can write; under a home it cannot
  # enter (root's own), apt would download as root all the same, with a warning.
  if ((EUID == 0)) && id _apt >/dev/null 2>&1; then
    chown _apt "$folder/state/lists/partial" "$folder/cache/archives/partial"
    runuser -u _apt -- test -w "$folder/state/lists/partial" 2>/dev/null ||
      source_apt_get+=(-o APT::Sandbox::User=root)
  fi
  stanzas=$(for codename in $codenames; do deb_src_stanzas "$codename"; done)
  lines=""
  [[ -n $stanzas ]] || lines=$(for codename in $codenames; do deb_src_lines "$codename"; done)
  if [[ -z $stanzas$lines ]]; then
    echo "no Debian entry in the apt sources to copy for $*" >&2
    return 1
  fi
  if [[ $stanzas != "$(cat "$folder/sources.list.d/debian-src.sources" 2>/dev/null)" ||
    $lines != "$(cat "$folder/sources.list" 2>/dev/null)" ||
    ! -f $folder/state/updated || -n $(find "$folder/state/updated" -mtime +0) ]]; then
    rm -f "$folder/state/updated"
    printf '%s\n' "$stanzas" >"$folder/sources.list.d/debian-src.sources"
    printf '%s\n' "$lines" >"$folder/sources.list"
    echo "fetching the source lists of ${codenames//$'\n'/ } into $folder" >&2
    "${source_apt_get[@]}" update >&2 || return 1
    echo "$codenames" >"$folder/codenames"
    touch "$folder/state/updated"
  fi
}

# Downloads the source of PACKAGE from the first of the SUITEs (newest first) that serves
# it into the folder DEST, which it replaces.  A suite may list a version whose files
# the mirror no longer has (a security update, say); the next suite is tried then.
fetch_debian_source() {
  local package=$1 dest=$2 suite work codenames=()
  shift 2
  for suite in "$@"; do
    [[ " ${codenames[*]} " == *" ${suite%%-*} "* ]] || codenames+=("${suite%%-*}")
  done
  prepare_source_apt "${codenames[@]}" || return 1
  work=$(mktemp -d)
  # apt downloads as its own user where that user can write.
  if ((EUID == 0)) && id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
  for suite in "$@"; do
    if (cd "$work" && "${source_apt_get[@]}" source --download-only "$package/$suite" \
      >/dev/null 2>&1); then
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
