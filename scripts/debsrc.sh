# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Sourced by the scripts that build a Debian source package (after steps.sh).
# debsrc_fetch WORK PKG[=VERSION]: fetches Debian's source package into WORK/src through a
# private apt configuration in WORK/apt (deb-src only, the machine's own mirrors and keys for
# this release and its updates, no host hard-coded), so the machine's own sources, lists and
# caches stay as they are.
debsrc_fetch() {
  _work=$1
  _pkg=$2
  . /etc/os-release
  _aptd="$_work/apt"
  rm -rf "$_work/src"
  mkdir -p "$_aptd/sources.list.d" "$_aptd/lists/partial" "$_aptd/cache/archives/partial" "$_work/src"
  _targets() {
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(SOURCESENTRY)' 'Identifier: Packages' \
      "Codename: $VERSION_CODENAME" | sort -u >"$_aptd/targets"
  }
  _targets
  if [ ! -s "$_aptd/targets" ]; then quiet apt-get update -q; _targets; fi  # indextargets needs fetched lists
  [ -s "$_aptd/targets" ] || fail "no '$VERSION_CODENAME' entry in the apt sources"
  _n=0
  while read -r _uri _suite _entry; do
    _n=$((_n + 1)); _ef=${_entry%:*}; _el=${_entry##*:}
    case "$_ef" in
      *.sources) _key=$(awk -v s="$_el" 'NR>=s && /^[[:space:]]*$/ {exit} NR>=s && tolower($1)=="signed-by:" {print $2; exit}' "$_ef") ;;
      *) _key=$(sed -n "${_el}p" "$_ef" | grep -o 'signed-by=[^] ]*' | cut -d= -f2 || true) ;;
    esac
    { printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$_uri" "$_suite"
      if [ -f "$_key" ]; then printf 'Signed-By: %s\n' "$_key"; fi; } >"$_aptd/sources.list.d/src$_n.sources"
  done <"$_aptd/targets"
  chown _apt:root "$_aptd/lists/partial" "$_work/src" 2>/dev/null || true
  set -- -o Dir::Etc::SourceList="$_aptd/none.list" -o Dir::Etc::SourceParts="$_aptd/sources.list.d" \
         -o Dir::State::Lists="$_aptd/lists" -o Dir::Cache="$_aptd/cache" \
         -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
  quiet apt-get "$@" -q update
  (cd "$_work/src" && quiet apt-get "$@" -q source --only-source "$_pkg")
}
