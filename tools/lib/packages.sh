# SPDX-License-Identifier: MIT
# Sourced by the build and CI scripts: need_packages PKG... installs the
# Debian packages of the list that are not installed yet (a CI machine is new,
# so the package lists are fetched first), with sudo unless run as root.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
