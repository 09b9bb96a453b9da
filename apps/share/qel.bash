# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# bash completion for qel. The words come from the program itself (qel __complete), so
# they follow its commands, options and option values as they are; "__files__" from it
# means a file name comes next.
_qel()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local words
    words=$("${COMP_WORDS[0]}" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" 2>/dev/null) || return 0
    if [ "$words" = "__files__" ]; then
        # A file name comes next (keygen PATH, --server-key FILE).
        compopt -o filenames 2>/dev/null
        # shellcheck disable=SC2207
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    # shellcheck disable=SC2207
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -F _qel qel
