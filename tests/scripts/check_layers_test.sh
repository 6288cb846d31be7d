#!/usr/bin/env bash
# scripts/check-layers on a tree of three folders (low, mid using low, top
# using mid) with tests and test helpers: the tree as written passes, each
# planted fault fails naming where it is, and the checkout itself passes.
# Usage: check_layers_test.sh <scripts/check-layers> <checkout>
set -uo pipefail
check=$(realpath "$1")
checkout=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"

# readme DIR USES... writes DIR/README.md listing USES under "## Uses".
readme() {
  local dir=$1
  shift
  {
    printf '# %s\n\nWhat it is for.\n\n## Uses\n\n' "$dir"
    for dep in "$@"; do printf -- '- `%s`: a reason\n' "$dep"; done
  } >"$dir/README.md"
}

fresh() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"/src/{low,mid,top} "$work/tree"/tests/{mid,support}
  cd "$work/tree" || exit 1
  readme src/low
  readme src/mid low
  readme src/top mid
  readme tests/support low
  echo '#pragma once' >src/low/low.hpp
  printf '#pragma once\n#include "low/low.hpp"\n' >src/mid/mid.hpp
  printf '#include "mid/mid.hpp"\n' >src/top/top.cpp
  printf '#include "mid/mid.hpp"\n#include "low/low.hpp"\n#include "support/help.hpp"\n#include "beside.hpp"\n' \
    >tests/mid/mid_test.cpp
  echo '#pragma once' >tests/mid/beside.hpp
  printf '#pragma once\n#include "low/low.hpp"\n' >tests/support/help.hpp
}

# Each case: a name, what it plants in a fresh tree, and "pass" or a text
# the failing check must print.
cases=(
  'as written|:|pass'
  'an include of a folder below that the list does not name|echo "#include \"low/low.hpp\"" >>src/top/top.cpp|src/top/top.cpp:2: includes "low/low.hpp", but src/top/README.md does not list '\''low'\'' under "## Uses"'
  'an include of a folder above|echo "#include \"top/top.hpp\"" >>src/mid/mid.hpp|src/mid/mid.hpp:3: includes "top/top.hpp", but src/mid/README.md does not list '\''top'\'''
  'an include that names no folder|echo "#include \"loose.hpp\"" >>src/low/low.hpp|src/low/low.hpp:2: includes "loose.hpp", which names no folder of src/'
  'a test beyond its folder'\''s list|echo "#include \"top/top.hpp\"" >>tests/mid/mid_test.cpp|tests/mid/mid_test.cpp:5: includes "top/top.hpp", but src/mid/README.md lists '\''top'\'' neither under "## Uses" nor under "## Its tests also use"'
  'the same include allowed for the tests with a reason|echo "#include \"top/top.hpp\"" >>tests/mid/mid_test.cpp; printf "\n## Its tests also use\n\n- \`top\`: a reason\n" >>src/mid/README.md|pass'
  'a use kept for tests that no test needs|printf "\n## Its tests also use\n\n- \`top\`: a reason\n" >>src/mid/README.md|src/mid/README.md lists '\''top'\'' for its tests, but nothing in tests/mid includes it'
  'a test helper beyond its list|echo "#include \"mid/mid.hpp\"" >>tests/support/help.hpp|tests/support/help.hpp:3: includes "mid/mid.hpp", but tests/support/README.md does not list '\''mid'\'''
  'a listed use no include needs|readme src/top mid low|src/top/README.md lists '\''low'\'', but nothing in src/top includes it'
  'a cycle of uses|readme src/low mid; echo "#include \"mid/mid.hpp\"" >>src/low/low.hpp|the uses form a cycle: low -> mid -> low'
  'a folder without its list|rm src/top/README.md|src/top/README.md: missing'
  'a list without its section|echo "# top" >src/top/README.md|src/top/README.md: has no "## Uses" section'
  'a list naming no folder|readme src/top mid nowhere|src/top/README.md: lists '\''nowhere'\'', which is no folder of src/'
  'a test folder that mirrors nothing|mkdir tests/other; echo "#pragma once" >tests/other/x_test.cpp|tests/other/x_test.cpp: tests/other mirrors no folder of src/'
  'a GTK header outside the platform folder|echo "#include <gtk/gtk.h>" >>src/mid/mid.hpp|src/mid/mid.hpp: includes a GTK header'
)

failed=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name plant want <<<"$entry"
  fresh
  eval "$plant"
  out=$("$check" "$work/tree" 2>&1)
  status=$?
  if [ "$want" = pass ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAIL: $name: the check failed:"
      echo "$out"
      failed=1
    fi
  elif [ "$status" -eq 0 ]; then
    echo "FAIL: $name: the check passed:"
    echo "$out"
    failed=1
  elif [[ "$out" != *"$want"* ]]; then
    echo "FAIL: $name: expected \"$want\" in:"
    echo "$out"
    failed=1
  fi
done

if ! out=$("$check" "$checkout" 2>&1); then
  echo "FAIL: the checkout:"
  echo "$out"
  failed=1
fi

[ "$failed" -eq 0 ] && echo "check-layers: ${#cases[@]} planted trees and the checkout as expected"
exit "$failed"
