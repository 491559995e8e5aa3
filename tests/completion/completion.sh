#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Drives the bash completion of kelvorin as bash does (COMP_WORDS,
# COMP_CWORD, then the completion function) against the built command.
#   completion.sh TOOL COMPLETION_FILE
set -euo pipefail
tool=$1
completion=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvorin-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
touch body.txt key.pem
mkdir data-dir

# shellcheck source=/dev/null
. "$completion"
failures=0

# complete LINE: the sorted candidates for the last word of LINE (a line
# ending in a blank completes an empty word).
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$tool
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kelvorin
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

# check LINE MODE WORDS: MODE "is" wants exactly WORDS (sorted), "has"
# wants at least WORDS, "lacks" none of them.
check() {
  local line=$1 mode=$2 want=$3 got w
  got=$(complete_line "$line")
  case $mode in
    is) [ "$got" = "$want" ] || { echo "FAIL '$line': got [$got], want [$want]"; failures=$((failures + 1)); } ;;
    has) for w in $want; do
        [[ " $got " == *" $w "* ]] || { echo "FAIL '$line': [$got] lacks $w"; failures=$((failures + 1)); }
      done ;;
    lacks) for w in $want; do
        [[ " $got " != *" $w "* ]] || { echo "FAIL '$line': [$got] has $w"; failures=$((failures + 1)); }
      done ;;
  esac
}

# The commands, and the options of each command, as its help lists them.
check "kelvorin " has "sign header get post body-hash help"
check "kelvorin " lacks "--help COMMAND Commands:"
check "kelvorin he" is "header help"
check "kelvorin help " has "sign header get post body-hash"
check "kelvorin --" has "--help --version --consumer-key"
check "kelvorin sign --" has "--post --http-method --consumer-key --token --consumer-secret-file --token-secret-file --signature-method --help"
check "kelvorin sign --" lacks "--data --header --in-header --realm"
check "kelvorin header --" has "--realm --post --http-method"
check "kelvorin get --" has "--header --in-header --realm"
check "kelvorin get --" lacks "--post --data"
check "kelvorin post --d" is "--data --data-binary --data-file"
check "kelvorin post --data-f" is "--data-file"
# Sub-commands, and the options of each.
check "kelvorin " has "token authorize"
check "kelvorin " lacks "access"
check "kelvorin re" is "request"
check "kelvorin request P" is "PATCH POST PUT"
check "kelvorin request --data x D" is "DELETE"
check "kelvorin request PUT " is ""
check "kelvorin token " is "access request"
check "kelvorin token request --" has "--callback --output --consumer-key"
check "kelvorin token request --" lacks "--verifier --token"
check "kelvorin token access --v" is "--verifier"
check "kelvorin token access --output " is "body.txt data-dir key.pem"
check "kelvorin token access --verifier " is ""
# Options before the command, with an argument that is not the command.
check "kelvorin --consumer-key sign get --h" is "--header --header-line --help --http-method"
# curl's spellings: letters, their values, and long names beside ours.
check "kelvorin request -" has "-X -H -d -o -T -s -S -f -L -k -m -i -v -# --json --data-binary"
check "kelvorin request --" has "--location --max-redirs --insecure --cacert --capath --max-time --retry --fail-with-body --progress-bar --no-body-hash --upload-file --output --silent --show-error"
check "kelvorin request -X " is "DELETE GET HEAD PATCH POST PUT"
check "kelvorin request --request P" is "PATCH POST PUT"
check "kelvorin request -o " is "body.txt data-dir key.pem"
check "kelvorin request -T b" is "body.txt"
check "kelvorin request --capath " is "data-dir"
check "kelvorin request -H " is ""
check "kelvorin -X PUT request -" has "-d"
check "kelvorin token request --" has "--token-method --in-query --in-body --in-header"
check "kelvorin token access --token-method " is "GET POST"
check "kelvorin header --" has "--data --data-file --content-type --no-body-hash --json"
check "kelvorin body-hash --" has "--signature-method --raw"

# Signature methods: the methods and nothing else of the help's wording.
check "kelvorin get --signature-method " has "HMAC-SHA1 RSA-SHA1 PLAINTEXT"
check "kelvorin get --signature-method " lacks "default or M --realm"
check "kelvorin sign --signature-method P" is "PLAINTEXT"
check "kelvorin sign --http-method P" is "PATCH POST PUT"

# File names where a file is taken, nothing where another value is.
check "kelvorin get --consumer-secret-file k" is "key.pem"
check "kelvorin post --data-file b" is "body.txt"
check "kelvorin body-hash " is "body.txt data-dir key.pem"
check "kelvorin sign --consumer-key " is ""
check "kelvorin get --realm " is ""
check "kelvorin get http://example.com/ --" has "--header"

if [ "$failures" -ne 0 ]; then
  echo "completion: $failures failures"
  exit 1
fi
echo "completion: all cases passed"
