# bash completion for rapcm(1): commands, options, domains, and the boards of
# the chosen domain as its agent lists them.

_rapcm_boards() {
  # Asked quietly and briefly: a slow or absent agent must not hang the shell.
  timeout 2 "${1:-rapcm}" -d "$2" list </dev/null 2>/dev/null | while read -r ap _; do
    [ "$ap" = Ap_Id ] || printf '%s\n' "$ap"
  done
}

_rapcm() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
  local commands="list connect disconnect configure unconfigure assign unassign test help resources private compare"
  local options="-d --domain -y --yes -o --options --json -h --help -V --version"
  local domains="0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 A B C D E F G H I J K L M N O P Q R"

  case $prev in
    -d | --domain)
      mapfile -t COMPREPLY < <(compgen -W "$domains" -- "${cur^^}")
      return ;;
    -o | --options) COMPREPLY=(); return ;;
  esac

  # What the words before the cursor chose: the domain, the command and how
  # many arguments it has so far.
  local i word domain= command= nargs=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -d | --domain) domain=${COMP_WORDS[i+1]}; ((i++)) ;;
      -o | --options) ((i++)) ;;
      --domain=*) domain=${word#--domain=} ;;
      -d?*) domain=${word#-d} ;;
      -*) ;;
      *) if [ -z "$command" ]; then command=$word; else ((nargs++)); fi ;;
    esac
  done

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ -z "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [ -n "$domain" ] && { [ "$command" != private ] || [ "$nargs" -gt 0 ]; } &&
    { [ "$command" != compare ] || [ "$nargs" -lt 2 ]; }; then
    mapfile -t COMPREPLY < <(compgen -W "$(_rapcm_boards "${COMP_WORDS[0]}" "$domain")" -- "${cur^^}")
  else
    COMPREPLY=()
  fi
}
complete -F _rapcm rapcm
