# Sourced by the scripts that read numbers (from their options or the
# environment), so that every such number follows one rule: decimal digits
# only, leading zeros taken ("060" is 60), within the range the value may take.
# whole_number VAR LOW HIGH VALUE: sets VAR to VALUE in base ten when it
# follows the rule, else fails with VAR untouched (the caller refuses it,
# naming the value and its range).
whole_number() {
  [[ $4 =~ ^[0-9]+$ ]] || return 1
  local digits=${4#"${4%%[!0]*}"}
  digits=${digits:-0}
  # Longer than the bound: out of range, and too long for the shell's arithmetic.
  [ "${#digits}" -le "${#3}" ] && (( 10#$digits >= $2 && 10#$digits <= $3 )) || return 1
  printf -v "$1" '%d' "$((10#$digits))"
}
