# bash completion for rapcm(1): commands, options, domains, list columns, the
# boards a command can take as the agent lists them, and the agent's private
# functions. Commands, options and columns are read from the rapcm being
# completed (its --help), so they follow its version.

# _rapcm_boards RAPCM SCOPE...: the first column of "rapcm SCOPE... list".
_rapcm_boards() {
  local rapcm=$1
  shift
  # Asked quietly and briefly: a slow or absent agent must not hang the shell.
  timeout 2 "$rapcm" "$@" -H --columns ap_id list </dev/null 2>/dev/null
}

# The private functions the domain's agent names in its help: the words
# before the description in its "Private functions:" section.
_rapcm_functions() {
  timeout 2 "$1" -d "$2" help </dev/null 2>/dev/null | awk -F '  +' '
    /^Private functions:/ { on = 1; next }
    on && !/^  / { on = 0 }
    on {
      n = split($2, w, /, */)
      for (i = 1; i <= n; i++) { split(w[i], f, " "); print f[1] }
    }'
}

# Prints "command NAME boards|none", "option NAME arg|flag" and "domain
# all" lines from rapcm's help: its Commands: and Options: sections, two
# columns each, and whether -d takes "all".
_rapcm_words() {
  "$1" --help 2>/dev/null | awk -F '  +' '
    /-d all/ && !all++ { print "domain", "all" }
    # "(ap_id, domain, ...)" under --columns: the column names.
    columns && /^ +\(/ { gsub(/[(), ]+/, " "); n = split($0, w, " "); for (i = 1; i <= n; i++) print "column", w[i] }
    { columns = /--columns/ }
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
  local kind name what commands= options= columns= with_arg=" " board_commands=" " file_commands=" "
  local domains="0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 A B C D E F G H I J K L M N O P Q R"
  while read -r kind name what; do
    if [ "$kind" = domain ]; then
      domains+=" all"
    elif [ "$kind" = column ]; then
      columns+=" $name"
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
    --columns)
      # A comma-separated list: complete its last name.
      local done_=${cur%"${cur##*,}"}
      mapfile -t COMPREPLY < <(compgen -P "$done_" -W "$columns" -- "${cur##*,}")
      return ;;
    --agent)
      mapfile -t COMPREPLY < <(compgen -W "auto daemon embedded" -- "$cur")
      return ;;
  esac
  if [[ $with_arg == *" $prev "* ]]; then
    COMPREPLY=()
    return
  fi

  # What the words before the cursor chose: the domain, the command and how
  # many arguments it has so far.
  local i word domain= scope= command= nargs=0
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      -d | --domain) domain=${COMP_WORDS[i+1]}; ((i++)) ;;
      --domain=*) domain=${word#--domain=} ;;
      -d?*) domain=${word#-d} ;;
      --all | --free) scope=$word ;;
      -*) [[ $with_arg == *" $word "* ]] && ((i++)) ;;
      *) if [ -z "$command" ]; then command=$word; else ((nargs++)); fi ;;
    esac
  done

  [[ ${domain,,} == all ]] && scope=--all domain=
  # Which boards the command can take: assign those no domain owns, list
  # --all and --free theirs, the others the domain's own. Not asked for an
  # option, whose completion needs no agent.
  local boards=
  if [[ $cur == -* ]]; then
    :
  elif [ "$command" = list ] && [ -n "$scope" ]; then
    boards=$(_rapcm_boards "$rapcm" "$scope")
  elif [ -n "$domain" ] && [ "$command" = assign ]; then
    boards=$(_rapcm_boards "$rapcm" --free)
  elif [ -n "$domain" ] && [[ $board_commands == *" $command "* ]] &&
    { [ "$command" != private ] || [ "$nargs" -gt 0 ]; } &&
    { [ "$command" != compare ] || [ "$nargs" -lt 2 ]; }; then
    boards=$(_rapcm_boards "$rapcm" -d "$domain")
  fi

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  elif [ -z "$command" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
  elif [[ $file_commands == *" $command "* ]] && [ "$nargs" -eq 0 ]; then
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  elif [ "$command" = help ] && [ "$nargs" -eq 0 ]; then
    # rapcm's help on a command, or the agent's on the domain's boards.
    mapfile -t COMPREPLY < <({ compgen -W "$commands" -- "$cur"; compgen -W "$boards" -- "${cur^^}"; } | sort -u)
  elif [ "$command" = private ] && [ "$nargs" -eq 0 ] && [ -n "$domain" ]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_rapcm_functions "$rapcm" "$domain")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "$boards" -- "${cur^^}")
  fi
}
complete -F _rapcm rapcm
