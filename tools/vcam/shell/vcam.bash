# Bash completion for vcam: subcommands, and each subcommand's options as its --help lists
# them (asked of the vcam being completed, so it never goes stale). Not installed anywhere;
# load it with `source tools/vcam/shell/vcam.bash` (or copy it to
# ~/.local/share/bash-completion/completions/vcam).
_vcam() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local program=${COMP_WORDS[0]} subcommands
    # "Subcommands: run, formats, ... ." closes vcam --help.
    subcommands=$("$program" --help 2>/dev/null | sed -n 's/^Subcommands: \([^.]*\)\..*/\1/p' | tr -d ,)
    if ((COMP_CWORD == 1)); then
        mapfile -t COMPREPLY < <(compgen -W "$subcommands --help --help-all --version" -- "$cur")
        return
    fi
    local sub=${COMP_WORDS[1]}
    if [[ $sub == help ]]; then
        ((COMP_CWORD == 2)) && mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
        return
    fi
    case $prev in
        --registry | --socket | --connect)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        local options
        # The option column: "  -h,--help   ...", "  --feed SPEC ...   ...".
        options=$("$program" "$sub" --help 2>/dev/null | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr , ' ')
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _vcam vcam
