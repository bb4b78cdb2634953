#!/usr/bin/env bash
# Fails on an include that points up or sideways: each folder of the project may include its
# own headers and those of the layers below it, nothing else (the table below; CONTRIBUTING.md
# draws the same picture). Public headers include only standard headers and each other.
#
#   scripts/check-layering.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Folder -> the include paths it may use besides its own. "any": the top of the tree, which
# nothing else includes.
declare -A may=(
    [include/vmqrv]=""
    [wire]=""
    [markup]=""
    [security]="wire/"
    [service]="wire/ markup/"
    [service/model]="wire/ markup/"
    [stores]="service/ wire/"
    [channel]="service/ security/ wire/ vmqrv/VmQrvBinding.h"
    [transport]="wire/ vmqrv/"
    [xml]="markup/ vmqrv/"
    [schemas]="xml/ markup/ vmqrv/"
    [client]="transport/ schemas/ xml/ vmqrv/"
    [tools/common]=""
    [server]="service/ stores/ security/ wire/ vmqrv/version.h"
    [tools/quorvane-service]="server/ tools/common/"
    [tools/vmqrv]="tools/common/ wire/ vmqrv/"
    [examples]="vmqrv/"
    [bench]="any"
    [fuzz]="any"
    [tests]="any"
)

# Sets layer to the folder whose rule applies to file $1.
layerOf() {
    case $1 in
        include/vmqrv/*) layer=include/vmqrv ;;
        tools/*/*) layer=${1#tools/} layer=tools/${layer%%/*} ;;
        service/model/*) layer=service/model ;;
        */*) layer=${1%%/*} ;;
        *) layer=. ;;
    esac
}

declare -A top=()
for folder in $(git ls-files '*.h' '*.cpp' '*.h.in' | grep / | cut -d/ -f1 | sort -u); do
    top[$folder]=1
done
failures=0
report() {
    echo "$1"
    failures=$((failures + 1))
}

while IFS= read -r match; do
    file=${match%%:*}
    rest=${match#*:}
    line=${rest%%:*}
    text=${rest#*:}
    [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([<\"])([^\">]+) ]] || continue
    quote=${BASH_REMATCH[1]}
    path=${BASH_REMATCH[2]}
    layerOf "$file"
    if [[ ! -v may[$layer] ]]; then
        report "$file: folder '$layer' has no rule in scripts/check-layering.sh"
        continue
    fi
    if [[ $path == *../* ]]; then
        report "$file:$line: include \"$path\" climbs folders: name it from the source root"
        continue
    fi
    first=${path%%/*}
    if [[ $path == */* && ! -v top[$first] && $first != vmqrv ]]; then
        # Not a project header; the public headers may use only the standard ones.
        if [[ $layer == include/vmqrv && ( $quote == '"' || $path == */* ) ]]; then
            report "$file:$line: public header includes <$path>: only standard and <vmqrv/...> headers"
        fi
        continue
    fi
    if [[ $path != */* ]]; then
        # A header of the same folder ("Server.h"), or a standard one (<vector>).
        if [[ $layer == include/vmqrv && $quote == '"' ]]; then
            report "$file:$line: public header includes \"$path\": use <vmqrv/$path>"
        fi
        continue
    fi
    own=$layer/
    [[ $layer == include/vmqrv ]] && own=vmqrv/
    [[ ${may[$layer]} == any || $path == "$own"* ]] && continue
    allowed=0
    for prefix in ${may[$layer]}; do
        [[ $path == "$prefix"* ]] && allowed=1
    done
    ((allowed)) || report "$file:$line: $layer may not include $path (allowed: ${may[$layer]:-its own headers only})"
done < <(git ls-files '*.h' '*.cpp' '*.h.in' | xargs grep -Hn '^[[:space:]]*#[[:space:]]*include')

if ((failures)); then
    echo "$failures include(s) break the layering"
    exit 1
fi
