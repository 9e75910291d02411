# bash completion for ${NAME}
#
# Load it in the current shell with:  source <(${NAME} completion bash)

__${FUNC}_complete()
{
    local line=${COMP_LINE:0:COMP_POINT}
    local -a words=()
    read -r -a words <<< "$line"
    local cur=""
    if [[ $line != *[[:space:]] ]] && ((${#words[@]} > 1)); then
        cur=${words[${#words[@]}-1]}
        words=("${words[@]:0:${#words[@]}-1}")
    fi
    local out
    out=$("${words[0]}" ${REQ} "${words[@]:1}" "$cur" 2>/dev/null) || return 0
    [[ -n $out ]] || return 0

    local -a choices=()
    local entry directive=0
    while IFS= read -r entry; do
        choices+=("$entry")
    done <<< "$out"
    entry=${choices[${#choices[@]}-1]}
    if [[ $entry == :* ]]; then
        directive=${entry#:}
        choices=("${choices[@]:0:${#choices[@]}-1}")
    fi

    COMPREPLY=()
    if ((${#choices[@]} == 0)); then
        if (((directive & 4) == 0)); then
            compopt -o filenames 2>/dev/null
            local IFS=$'\n'
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    local name width=0
    for entry in "${choices[@]}"; do
        name=${entry%%$'\t'*}
        ((${#name} > width)) && width=${#name}
    done
    for entry in "${choices[@]}"; do
        name=${entry%%$'\t'*}
        # Descriptions only when bash lists the choices (second Tab), never inserted.
        if [[ ${COMP_TYPE:-0} == 63 && ${#choices[@]} -gt 1 && $entry == *$'\t'* ]]; then
            COMPREPLY+=("$(printf '%-*s  (%s)' "$width" "$name" "${entry#*$'\t'}")")
        else
            COMPREPLY+=("$name")
        fi
    done
}

complete -F __${FUNC}_complete ${NAME}
