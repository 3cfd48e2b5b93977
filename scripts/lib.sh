# shellcheck shell=bash
# Shared by scripts/test and scripts/demo (sourced, never run).

step() { printf '\n==> %s\n' "$*"; }

# Installs whichever of the named Debian packages are missing: apt-get update
# once, then apt-get install, as root or through sudo.
install_packages() {
  local missing=() pkg status
  for pkg in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
  done
  ((${#missing[@]} == 0)) && return 0
  step "installing ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || {
      echo "$(basename "$0"): missing packages (${missing[*]}) and no sudo to install them" >&2
      return 1
    }
    sudo=(sudo -n)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
    --no-install-recommends "${missing[@]}"
}
