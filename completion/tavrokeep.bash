# bash completion for tavrokeep                                    -*- shell-script -*-
#
# Option names after a dash; files after -config and -Log, folders after -Storage,
# also as -name=value. Kept free of bash-completion's helpers, so that it also works
# when sourced alone.

# Prints the kind of value an option takes (file, folder, text), or nothing for a
# switch or a name that is no option. One or two leading dashes.
_tavrokeep_value_kind()
{
    case ${1#-} in
        -config | config | -Log | Log | -l | l) echo file ;;
        -Storage | Storage | -s | s) echo folder ;;
        -Tavro | Tavro | -t | t | -User | User | -u | u | -Psw | Psw | -p | p | \
        -configUpdateInterval | configUpdateInterval) echo text ;;
    esac
}

_tavrokeep()
{
    COMPREPLY=()
    local cur=${COMP_WORDS[COMP_CWORD]}

    # readline splits words at "=" and ":" as well (COMP_WORDBREAKS): join them again,
    # so that "-Tavro=https://host/" is one word, as the program sees it.
    local -a words=()
    local i word glue=
    for ((i = 1; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word =~ ^[=:]+$ ]] && ((${#words[@]})); then
            words[-1]+=$word
            glue=yes
        elif [[ $glue ]]; then
            words[-1]+=$word
            glue=
        else
            words+=("$word")
        fi
    done
    local current=${words[-1]}

    # The program reads options only up to "--" or the first word that is none.
    local count=$((${#words[@]} - 1)) prev=
    for ((i = 0; i < count; i++)); do
        word=${words[i]}
        [[ $word == -- || $word == - || $word != -* ]] && return 0
        [[ $word == *=* ]] && continue
        if [[ $(_tavrokeep_value_kind "$word") ]]; then
            ((i + 1 == count)) && prev=$word
            ((i++))
        fi
    done

    local value=$current
    if [[ -z $prev && $current == -*=* ]]; then
        prev=${current%%=*}
        value=${current#*=}
    fi
    if [[ $prev ]]; then
        local IFS=$'\n'
        case $(_tavrokeep_value_kind "$prev") in
            file) COMPREPLY=($(compgen -f -- "$value")) ;;
            folder) COMPREPLY=($(compgen -d -- "$value")) ;;
            *) return 0 ;;
        esac
        compopt -o filenames 2>/dev/null
        # readline replaces only the part after the last "=" or ":".
        local before=${value%"$cur"}
        if [[ $before ]]; then
            COMPREPLY=("${COMPREPLY[@]#"$before"}")
        fi
        return 0
    fi

    if [[ $current == -* ]]; then
        local dashes=-
        [[ $current == --* ]] && dashes=--
        COMPREPLY=($(compgen -P "$dashes" -W 'Tavro t User u Psw p Storage s Log l Mirror m
            Dbackup db Help h config configUpdateInterval dumpflags' -- "${current#"$dashes"}"))
    fi
    return 0
} && complete -F _tavrokeep tavrokeep
