#!/usr/bin/env bash
# Runs one Vulkan test process on lavapipe under the validation layer, with
# synchronisation validation, logging to a file of its own; the test fails
# when the layer logged any message but the one about the layer-settings
# structure (type 1000496000) that this layer version does not know.
# Child processes of the test log beside it (VELOTUNE_VK_LOG_DIR).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VELOTUNE_VK_LOG_DIR=$dir
write_settings() {  # file log
  cat > "$1" <<EOF
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.log_filename = $2
khronos_validation.report_flags = error,warn,perf
khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT
EOF
}
write_settings "$dir/vk_layer_settings.txt" "$dir/main.log"
export VK_LAYER_SETTINGS_PATH=$dir/vk_layer_settings.txt
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
export OVRA_VK_VISIBLE_DEVICES=${OVRA_VK_VISIBLE_DEVICES-0}
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
"$@"
rc=$?
status=0
for log in "$dir"/*.log; do
  [ -f "$log" ] || continue
  # Each message starts at the line start; its detail lines are indented.
  if grep -v '^[[:space:]]' "$log" | grep -v 1000496000 | grep -q .; then
    echo "validation layer messages in $(basename "$log"):" >&2
    grep -v 1000496000 "$log" | head -50 >&2
    status=1
  fi
done
[ $rc -ne 0 ] && exit $rc
exit $status
