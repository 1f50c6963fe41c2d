#!/bin/sh
# The work of "tarvel issue" done with OpenSSH's tools and curl, as the yardstick of
# commands_bench: the server's ed25519 host key (ssh-keyscan) and its fingerprint, a new ed25519
# key pair, and one signing request to the certificate server. Leaves its files in a temporary
# folder it removes.
# Usage: issue_pipeline.sh HOST PORT USER SERVER_URL [KEYSCAN_OPTION...]
# Options after the URL go to ssh-keyscan (-vv in the bench's check run), and its log is then kept
# on standard error.
set -eu
host=$1 port=$2 user=$3 url=$4
shift 4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if [ $# -gt 0 ]; then
  ssh-keyscan "$@" -t ed25519 -p "$port" "$host" >"$dir/host_key"
else
  ssh-keyscan -t ed25519 -p "$port" "$host" >"$dir/host_key" 2>/dev/null
fi
fingerprint=$(ssh-keygen -l -f "$dir/host_key" | cut -d' ' -f2)
ssh-keygen -q -t ed25519 -N '' -f "$dir/key"
key=$(cat "$dir/key.pub")
curl -sf -X POST -H 'Content-Type: application/json' -o "$dir/certificate.json" \
  --data "{\"public_key\":\"$key\",\"principal\":\"$user\",\"server_fingerprint\":\"$fingerprint\",\"certificate_type\":\"ED25519\"}" \
  "$url/api/v1/ssh/sign"
