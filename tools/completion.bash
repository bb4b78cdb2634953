# Bash completion of vmqrv and quorvane-service. The subcommands and options come from the
# programs' own --help, so the completion follows the programs installed beside it.
_vmqrv_complete() {
    local program=${COMP_WORDS[0]} current=${COMP_WORDS[COMP_CWORD]}
    local -a path=()
    local help word index
    help=$("$program" --help 2>/dev/null) || return
    # The subcommands named so far, each one of those the help above it lists.
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        [[ $word == -* ]] && continue
        if _vmqrv_subcommands "$help" | grep -qx -- "$word"; then
            path+=("$word")
            help=$("$program" "${path[@]}" --help 2>/dev/null) || return
        fi
    done
    if [[ $current == -* ]]; then
        # "  -f,--follow Excludes: ..." and "  --endpoint TEXT ...": the names before the blank.
        local options
        options=$(printf '%s\n' "$help" | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n')
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$current")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -W "$(_vmqrv_subcommands "$help")" -- "$current")
    if [ ${#COMPREPLY[@]} -eq 0 ]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$current")
    fi
}

# The subcommands that a help text lists, one per line.
_vmqrv_subcommands() {
    printf '%s\n' "$1" | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

complete -F _vmqrv_complete vmqrv quorvane-service
