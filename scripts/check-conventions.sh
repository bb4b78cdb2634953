#!/usr/bin/env bash
# The written rules of CONTRIBUTING.md that neither clang-format nor clang-tidy can check:
# constants and enumerators without a "k" prefix, "///" documentation only in the public headers,
# test files named <Thing>Test.cpp. Fails with one line per finding.
#
#   scripts/check-conventions.sh
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
report() {
    while IFS= read -r finding; do
        echo "$finding: $1"
        failures=$((failures + 1))
    done
}

# Identifiers k<Capital>... outside comments and string literals.
report 'a "k" prefix: constants and enumerators are camelBack (answerPieceSize)' < <(
    git ls-files '*.cpp' '*.h' '*.h.in' | xargs grep -Hn 'k[A-Z]' |
        sed -E 's#^([^:]*:[0-9]+):#\1\t#; s#//.*$##; s#"([^"\\]|\\.)*"#""#g' |
        grep -E $'\t''.*\bk[A-Z][a-z0-9][A-Za-z0-9]*\b' | cut -f1)

report 'lines of "///" outside the public headers: plain "//" comments there' < <(
    git ls-files '*.cpp' '*.h' ':!include/vmqrv/' | xargs grep -cE '^\s*///' | sed -nE 's/:([1-9][0-9]*)$/ (\1)/p')

report 'a test file whose name does not end in "Test.cpp"' < <(
    git ls-files 'tests/*.cpp' | xargs grep -lE '^\s*(TEST|TEST_F|TEST_P|TYPED_TEST)\(' |
        grep -vE '(^|/)[A-Za-z0-9]+Test\.cpp$')

if ((failures)); then
    echo "$failures finding(s) against CONTRIBUTING.md"
    exit 1
fi
