# bash completion for orvane-busadm and orvane-peer: commands, options, the
# queue names of the configured bus, kinds and message types. Installed once
# under each program's name, so that bash-completion loads it on demand.

# The configuration file the command line names (-busini FILE, -bcfg FILE,
# --busini FILE, --busini=FILE), else ORVANE_BUSINI, else bus.ini.
_orvane_busini() {
    local i w cfg=
    for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -busini | -bcfg | --busini) cfg=${COMP_WORDS[i + 1]} ;;
            --busini=*) cfg=${w#--busini=} ;;
        esac
    done
    printf '%s\n' "${cfg:-${ORVANE_BUSINI:-bus.ini}}"
}

# The queue names of that configuration: its [queue:NAME] sections but the
# default one. Read from the file, so they come also before the bus exists.
_orvane_queues() {
    local cfg
    cfg=$(_orvane_busini)
    cfg=${cfg/#\~/$HOME}
    [ -r "$cfg" ] || return 0
    sed -n 's/^\[queue:\([^]\[ ]*\)\].*/\1/p' "$cfg" 2>/dev/null | grep -vx default
}

# The words of list (names never hold a blank) that begin with cur.
_orvane_reply() {
    COMPREPLY=($(compgen -W "$1" -- "$2"))
}

# True (and the reply made) when the word before is an option whose value is
# a file or a queue.
_orvane_value() {
    local cur=$1 prev=$2
    case $prev in
        -busini | -bcfg | --busini | --file | --script | --textfile)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        --from | --queue | --to)
            _orvane_reply "$(_orvane_queues)" "$cur"
            return 0
            ;;
        --type | --hex | --size | --count | --timeout | --for | --src-id | --audit | --interval | --listen)
            COMPREPLY=()
            return 0
            ;;
    esac
    return 1
}

_orvane_busadm() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="create check delete status verify send recv watch metrics"
    local global="--help --help-all --version --busini -busini -bcfg"
    _orvane_value "$cur" "$prev" && return 0
    local i cmd= args=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -busini | -bcfg | --busini | --from | --type | --hex | --file | --size | --count | --timeout | --interval | --textfile | --listen)
                ((i++)) ;;
            -*) ;;
            *)
                if [ -z "$cmd" ]; then cmd=${COMP_WORDS[i]}; else ((args++)); fi
                ;;
        esac
    done
    case $cmd in
        "") _orvane_reply "$commands $global" "$cur" ;;
        create) _orvane_reply "--adopt --help" "$cur" ;;
        status) _orvane_reply "--json --help" "$cur" ;;
        verify) _orvane_reply "--json --repair --help" "$cur" ;;
        delete) _orvane_reply "--force --help" "$cur" ;;
        watch) _orvane_reply "--interval --count --json --help" "$cur" ;;
        metrics) _orvane_reply "--textfile --listen --help" "$cur" ;;
        send)
            if [ "$args" = 0 ] && [[ $cur != -* ]]; then
                _orvane_reply "$(_orvane_queues)" "$cur"
            else
                _orvane_reply "--from --type --hex --file --size --help" "$cur"
            fi
            ;;
        recv)
            if [ "$args" = 0 ] && [[ $cur != -* ]]; then
                _orvane_reply "$(_orvane_queues)" "$cur"
            else
                _orvane_reply "--count --timeout --all --help" "$cur"
            fi
            ;;
        *) _orvane_reply "--help" "$cur" ;;
    esac
}

_orvane_peer() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="register seize release audit-ack lb-list get-param listen expect"
    local global="--queue --to --src-id --timeout --mgt --script --keep-going --busini -busini -bcfg --help --version"
    local kinds="H323 SIP MGCP CA"
    local uni="SEIZE_RESOURCE_REQ SEIZE_RESOURCE_ACK SEIZE_RESOURCE_NACK RELEASE_RESOURCE_REQ RELEASE_RESOURCE_NACK REGISTRY_REQ REGISTRY_ACK REGISTRY_NACK AUDIT_REQ AUDIT_ACK AUDIT_NACK LB_TABLE_REQ LB_TABLE_ACK"
    local mgt="GET_PARAM GET_PARAM_ACK GET_PARAM_NACK"
    case $prev in
        --expect)
            _orvane_reply "$uni $mgt none" "$cur"
            return 0
            ;;
    esac
    _orvane_value "$cur" "$prev" && return 0
    # The command the word belongs to and how many of its arguments come before.
    local i w cmd= args=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -busini | -bcfg | --busini | --queue | --to | --src-id | --timeout | --script | --expect | --for | --count | --audit)
                ((i++)) ;;
            -* | ";") ;;
            register | seize | release | audit-ack | lb-list | get-param | listen | expect)
                cmd=$w
                args=0
                ;;
            *) ((args++)) ;;
        esac
    done
    if [[ $cur == -* ]]; then
        case $cmd in
            "") _orvane_reply "$global" "$cur" ;;
            listen) _orvane_reply "--for --count --audit" "$cur" ;;
            get-param) _orvane_reply "--count --expect --timeout" "$cur" ;;
            lb-list) _orvane_reply "--json --timeout" "$cur" ;;
            expect) COMPREPLY=() ;;
            *) _orvane_reply "--expect --timeout" "$cur" ;;
        esac
        return 0
    fi
    # Which arguments of a command are kinds; after a full command (and among
    # the ids of get-param), the next command.
    case $cmd:$args in
        register:0 | audit-ack:0 | seize:0 | seize:2 | release:0 | release:2)
            _orvane_reply "$kinds" "$cur" ;;
        expect:0) _orvane_reply "$uni $mgt" "$cur" ;;
        register:[12] | audit-ack:[12] | seize:1 | release:[13]) COMPREPLY=() ;;
        *) _orvane_reply "$commands" "$cur" ;;
    esac
}

complete -F _orvane_busadm orvane-busadm
complete -F _orvane_peer orvane-peer
