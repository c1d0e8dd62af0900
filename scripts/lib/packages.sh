# shellcheck shell=bash
# Installing the Debian packages a script needs, sourced by the scripts and by .ci/run.
#
#   install_missing [APT-OPTION...] PACKAGE...
#
# Installs those of the packages that are not installed yet, with apt-get (through sudo
# unless root), noninteractively, and prints their names on stderr; apt's and dpkg's own
# output is shown only when they fail.  Nothing happens when all are there.  apt's package lists are updated before the first install of a run:
# KVTPNG32_APT_UPDATED, exported, tells the scripts a run starts that it has been done.
# Options (words starting with "-") go to `apt-get install`.

# Runs a command as root: directly when root already, else through sudo.
as_root() {
  if ((EUID == 0)); then
    "$@"
  else
    sudo "$@"
  fi
}

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

install_missing() {
  local options=() missing=() package
  while [[ ${1:-} == -* ]]; do
    options+=("$1")
    shift
  done
  for package in "$@"; do
    package_installed "$package" || missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  # Other users of the machine may hold apt's locks for a while.
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -qq)
  if [[ -z ${KVTPNG32_APT_UPDATED:-} ]]; then
    quietly "apt-get update" as_root "${apt[@]}" update || return
    export KVTPNG32_APT_UPDATED=1
  fi
  quietly "apt-get install" as_root "${apt[@]}" install -y "${options[@]}" "${missing[@]}"
}

# Runs COMMAND... with its output (dpkg's hundreds of lines of progress) kept in a log,
# which is shown on stderr, after a line naming the failed step WHAT, when it fails.
quietly() {
  local what=$1 log code=0
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/kvtpng32-apt.XXXXXX") || return
  "$@" >"$log" 2>&1 || code=$?
  if ((code)); then
    echo "$what failed (exit $code); its output:" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$code"
}
