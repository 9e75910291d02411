#compdef ${NAME}
# zsh completion for ${NAME}
#
# Load it in the current shell (completion enabled) with:  source <(${NAME} completion zsh)

__${FUNC}_complete() {
  local cur=${words[CURRENT]}
  local -a before
  before=("${(@)words[2,CURRENT-1]}")
  local out
  out=$("${words[1]}" ${REQ} "${(@)before}" "$cur" 2>/dev/null) || return 1
  local -a lines choices
  lines=("${(@f)out}")
  local directive=0
  if [[ ${lines[-1]} == :* ]]; then
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")
  fi
  local entry name
  for entry in "${(@)lines}"; do
    [[ -z $entry ]] && continue
    name=${entry%%$'\t'*}
    name=${name//:/\\:}
    if [[ $entry == *$'\t'* ]]; then
      choices+=("$name:${entry#*$'\t'}")
    else
      choices+=("$name")
    fi
  done
  if (( ${#choices} )); then
    _describe -t choices 'choices' choices
  elif (( (directive & 4) == 0 )); then
    _files
  fi
}

if [[ ${funcstack[1]} == _${NAME} ]]; then
  __${FUNC}_complete "$@"
else
  compdef __${FUNC}_complete ${NAME}
fi
