# What a failed ctest run's failing tests said (sourced, never run): a few lines of each
# failing test's output that name the failure, printed last, where a reader of only the
# end of a long log still finds them.
#
#   ctest_failures BUILD_DIR
ctest_failures() {
  local dir=$1/Testing/Temporary
  [ -s "$dir/LastTestsFailed.log" ] && [ -f "$dir/LastTest.log" ] || return 0
  echo "=== what the failing tests of $1 said (every line: $dir/LastTest.log)"
  awk -F: 'NR == FNR { failed[substr($0, index($0, ":") + 1)] = 1; next }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
      inside = (name in failed); shown = 0; after = 0; if (inside) print "--- " name; next }
    !inside { next }
    /^<end of output>$/ { inside = 0; next }
    /Failure$|FAILED|FAIL:|FAIL |Failed|ERROR: |SUMMARY: |runtime error:|terminate called|Assertion|Exception|does not|did not/ {
      after = 4 }
    after > 0 && shown < 40 { print "    " $0; ++shown; --after }' \
    "$dir/LastTestsFailed.log" "$dir/LastTest.log"
}
