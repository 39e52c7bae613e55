# bash completion for rapcm(1): commands, options, domains, and the boards of
# the chosen domain as its agent lists them. Commands and options are read
# from the rapcm being completed (its --help), so they follow its version.

_rapcm_boards() {
  # Asked quietly and briefly: a slow or absent agent must not hang the shell.
  timeout 2 "$1" -d "$2" list </dev/null 2>/dev/null | while read -r ap _; do
    [ "$ap" = Ap_Id ] || printf '%s\n' "$ap"
  done
}

# Prints "command NAME boards|none", "option NAME arg|flag" and "domain
# all" lines from rapcm's help: its Commands: and Options: sections, two
# columns each, and whether -d takes "all".
_rapcm_words() {
  "$1" --help 2>/dev/null | awk -F '  +' '
    /-d all/ && !all++ { print "domain", "all" }
    /^[A-Z][a-z ]*:$/ { section = $0; next }
    /^$/ { section = "" }
    section == "Commands:" && /^  [a-z]/ {
      split($2, w, " ")
      print "command", w[1], ($2 ~ /AP/ ? "boards" : $2 ~ /FILE/ ? "file" : "none")
    }
    section == "Options:" && /^ +-/ {
      # "-d, --domain DOMAIN": each spelling of the option takes the value.
      n = split($2, w, /[ ,]+/)
      value = "flag"
      for (i = 1; i <= n; i++)
        if (w[i] ~ /^[A-Z]+$/) value = "arg"
      for (i = 1; i <= n; i++)
        if (w[i] ~ /^-/ && !seen[w[i]]++) print "option", w[i], value
    }'
}

_rapcm() {
  local rapcm=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
  local kind name what commands= options= with_arg=" " board_commands=" " file_commands=" "
  local domains="0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 A B C D E F G H I J K L M N O P Q R"
  while read -r kind name what; do
    if [ "$kind" = domain ]; then
      domains+=" all"
    elif [ "$kind" = command ]; then
      commands+=" $name"
      [ "$what" = boards ] && board_commands+="$name "
      [ "$what" = file ] && file_commands+="$name "
    else
      options+=" $name"
      [ "$what" = arg ] && with_arg+="$name "
    fi
  done < <(_rapcm_words "$rapcm")

  case $prev in
    -d | --domain)
      # Letters in any case, as rapcm takes them; "all" as it is.
      mapfile -t COMPREPLY < <({ compgen -W "$domains" -- "$cur"; compgen -W "$domains" -- "${cur^^}"; } | sort -u)
      return ;;
  esac
  if [[ $with_arg == *" $prev "* ]]; then
    COMPREPLY=()
    return
  fi

  # What the words before the cursor chose: the domain, the command and how
  # many arguments it has so far.
  local i word domain= command= nargs=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -d | --domain) domain=${COMP_WORDS[i+1]}; ((i++)) ;;
      --domain=*) domain=${word#--domain=} ;;
      -d?*) domain=${word#-d} ;;
      -*) [[ $with_arg == *" $word "* ]] && ((i++)) ;;
      *) if [ -z "$command" ]; then command=$word; else ((nargs++)); fi ;;
    esac
  done

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ -z "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ $file_commands == *" $command "* ]] && [ "$nargs" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  elif [ -n "$domain" ] && [[ $board_commands == *" $command "* ]] &&
    { [ "$command" != private ] || [ "$nargs" -gt 0 ]; } &&
    { [ "$command" != compare ] || [ "$nargs" -lt 2 ]; }; then
    mapfile -t COMPREPLY < <(compgen -W "$(_rapcm_boards "$rapcm" "$domain")" -- "${cur^^}")
  else
    COMPREPLY=()
  fi
}
complete -F _rapcm rapcm
