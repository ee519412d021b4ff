# Sourced by the scripts that fetch Debian packages or sources without
# touching the machine's apt state (vulkan-userland.sh, windows-deps.sh).
#
# private_apt DIR [LINE...]: an apt configuration of its own in DIR, exported
# as APT_CONFIG: its own source list (DIR/etc/sources.list and
# DIR/etc/sources.list.d/, which the caller writes), preferences, lists,
# cache and an empty dpkg status (so a resolution brings the whole closure).
# Each LINE is added to the configuration as it stands. The caller holds a
# lock while DIR is in use: concurrent runs share it.
private_apt() {
  local dir=$1 line
  shift
  mkdir -p "$dir/etc/sources.list.d" "$dir/etc/preferences.d" "$dir/etc/apt.conf.d" "$dir/state/lists/partial" \
    "$dir/cache" "$dir/dpkg" || return 1
  : > "$dir/dpkg/status" || return 1
  {
    echo "Dir::Etc \"$dir/etc\";"
    echo "Dir::Etc::SourceList \"$dir/etc/sources.list\";"
    echo "Dir::Etc::SourceParts \"$dir/etc/sources.list.d\";"
    echo "Dir::Etc::Preferences \"$dir/etc/preferences\";"
    echo "Dir::Etc::PreferencesParts \"$dir/etc/preferences.d\";"
    echo "Dir::State \"$dir/state\";"
    echo "Dir::State::status \"$dir/dpkg/status\";"
    echo "Dir::Cache \"$dir/cache\";"
    echo "APT::Get::AllowUnauthenticated \"false\";"
    for line in "$@"; do echo "$line"; done
    # apt drops to its sandbox user for downloads, which cannot write here.
    if [ "$(id -u)" -eq 0 ]; then echo "APT::Sandbox::User \"root\";"; fi
  } > "$dir/apt.conf" || return 1
  export APT_CONFIG=$dir/apt.conf
}
