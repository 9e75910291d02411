# fish completion for ${NAME}
#
# Load it in the current shell with:  ${NAME} completion fish | source

function __${FUNC}_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($tokens[1] ${REQ} $tokens[2..-1] "$cur" 2>/dev/null)
    or return
    test (count $out) -gt 0
    or return
    set -l directive 0
    if string match -q -r '^:' -- $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -eq 0
        if test (math "bitand($directive, 4)") -eq 0
            __fish_complete_path "$cur"
        end
        return
    end
    printf '%s\n' $out
end

complete -c ${NAME} -e
complete -c ${NAME} -f -a '(__${FUNC}_complete)'
