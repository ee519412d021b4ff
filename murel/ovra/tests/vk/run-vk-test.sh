#!/usr/bin/env bash
# Runs one Vulkan test process on lavapipe under the validation layer, with
# synchronisation validation, logging to a file of its own; the test fails
# when the layer logged any message. A layer older than 1.3.268 takes the
# settings by their old names and does not know the layer-settings structure
# (type 1000496000): that one message is let through for it alone.
# Child processes of the test log beside it (VELOTUNE_VK_LOG_DIR).
# A test process ended by SIGKILL from outside (the kernel's out-of-memory
# killer, a time-out, the wine server) still fails, with a line that says so
# and whether the kernel counted an out-of-memory kill meanwhile.
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A time-out ends the runner with its whole process tree by SIGKILL, which no
# trap sees: a watcher outside that tree removes the folder once the lock
# this runner holds is released, that is, once the runner has ended.
exec {alive}>"$dir/.alive"
flock "$alive"
(setsid flock "$dir/.alive" rm -rf "$dir" </dev/null >/dev/null 2>&1 {alive}>&- &)
export VELOTUNE_VK_LOG_DIR=$dir

# The layer's version from its manifest, as one number (1.3.239 -> 1003239).
layer_version() {
  local d f v
  for d in ${VK_LAYER_PATH:-/usr/share/vulkan/explicit_layer.d}; do
    f=$d/VkLayer_khronos_validation.json
    [ -f "$f" ] || continue
    v=$(sed -n 's/.*"api_version"[^"]*"\([0-9]*\)\.\([0-9]*\)\.\([0-9]*\)".*/\1 \2 \3/p' "$f" | head -n 1)
    [ -n "$v" ] || continue
    set -- $v
    echo $(($1 * 1000000 + $2 * 1000 + $3))
    return
  done
  echo 0
}
if [ "$(layer_version)" -ge 1003268 ]; then
  sync_setting="khronos_validation.validate_sync = true"
  tolerated=""
else
  sync_setting="khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"
  tolerated=1000496000
fi
write_settings() {  # file log
  cat > "$1" <<EOT
khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG
khronos_validation.log_filename = $2
khronos_validation.report_flags = error,warn,perf
$sync_setting
EOT
}
write_settings "$dir/vk_layer_settings.txt" "$dir/main.log"
export VK_LAYER_SETTINGS_PATH=$dir/vk_layer_settings.txt
export VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation
export OVRA_VK_VISIBLE_DEVICES=${OVRA_VK_VISIBLE_DEVICES-0}
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp"
# Under AddressSanitizer: lavapipe's compiler, loaded at run time, keeps its
# thread-local data in a heap block of each thread's own. Watching the C
# library hand out such blocks, the sanitizer takes a block that starts 16
# bytes into a page for an old C library's layout, reads its place and size
# from the header before it (the heap's own), and the leak checker's tracer
# faults scanning that range at the exit, with the driver's threads running.
# Without the watch the blocks are heap blocks like the others, found through
# the thread's table of them and scanned.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}intercept_tls_get_addr=0"
# The kernel's count of out-of-memory kills, where it gives one.
oom_kills() { sed -n 's/^oom_kill //p' /proc/vmstat 2>/dev/null; }
oom_before=$(oom_kills)
"$@" {alive}>&-
rc=$?
if [ $rc -eq 137 ]; then
  oom_after=$(oom_kills)
  if [ -n "$oom_before" ] && [ -n "$oom_after" ] && [ "$oom_after" -gt "$oom_before" ]; then
    why="the kernel counted $((oom_after - oom_before)) out-of-memory kill(s) meanwhile"
  elif [ -n "$oom_after" ]; then
    why="the kernel counted no out-of-memory kill meanwhile: a time-out or the wine server sent it"
  else
    why="the kernel gives no count of out-of-memory kills here"
  fi
  echo "run-vk-test: the test process was ended from outside by SIGKILL, after the output above; $why" >&2
fi
status=0
unexpected() { if [ -n "$tolerated" ]; then grep -v "$tolerated"; else cat; fi; }
for log in "$dir"/*.log; do
  [ -f "$log" ] || continue
  # Each message starts at the line start; its detail lines are indented.
  if grep -v '^[[:space:]]' "$log" | unexpected | grep -q .; then
    echo "validation layer messages in $(basename "$log"):" >&2
    unexpected < "$log" | head -50 >&2
    status=1
  fi
done
[ $rc -ne 0 ] && exit $rc
exit $status
