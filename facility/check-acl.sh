#!/bin/bash
# Shows what the facility's broker allows and refuses: facility/mosquitto.conf and
# facility/kelatmn.acl as shipped, on free loopback ports, with a certificate
# authority, the broker's certificate and every password made here at run time.
#
#   facility/check-acl.sh [PLAYLISTMONITOR]     (default: build/native/bin/PlaylistMonitor)
#
# Each check prints "ok" or "FAILED" and why; the last line is "N passed, M failed",
# and the exit status is 0 only when none failed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
monitor=${1:-$root/build/native/bin/PlaylistMonitor}
work=$(mktemp -d "${TMPDIR:-/tmp}/kel-facility.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok      $1"; }
fail() { failed=$((failed + 1)); echo "FAILED  $1${2:+: $2}"; }

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
plain=$(free_port)
tls=$(free_port)
while [ "$tls" = "$plain" ]; do tls=$(free_port); done

# ---- certificates: a CA, the broker's certificate for 127.0.0.1, and a second CA
# that signed nothing of this broker (a monitor trusting it must be refused).
certs="$work/certs"
mkdir -p "$certs" "$work/data"
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
        -keyout "$certs/$1.key" -out "$certs/$1.crt" 2>/dev/null
}
make_ca kelatmn-ca "KelAtmn test facility CA"
make_ca other-ca "Some other CA"
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$certs/broker.key" -out "$work/broker.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/san.ext"
openssl x509 -req -in "$work/broker.csr" -CA "$certs/kelatmn-ca.crt" -CAkey "$certs/kelatmn-ca.key" \
    -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$certs/broker.crt" 2>/dev/null
if [ ! -s "$certs/broker.crt" ]; then
    echo "check-acl.sh: openssl made no certificate" >&2
    exit 1
fi

# ---- logins: two monitors and the readers, each a password of its own.
for user in studio-a studio-b fleet; do
    head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$work/$user.pw"
    if [ -e "$work/kelatmn.passwd" ]; then
        mosquitto_passwd -b "$work/kelatmn.passwd" "$user" "$(cat "$work/$user.pw")"
    else
        mosquitto_passwd -c -b "$work/kelatmn.passwd" "$user" "$(cat "$work/$user.pw")"
    fi
done
pw() { cat "$work/$1.pw"; }

# ---- the ACL as shipped, with each monitor's tally section made by tally-acl.py.
cp "$here/kelatmn.acl" "$work/kelatmn.acl"
{
    echo
    python3 "$here/tally-acl.py" studio-a "Channel One"
    echo
    python3 "$here/tally-acl.py" studio-b "Channel One"
} >> "$work/kelatmn.acl"

# ---- the configuration as shipped, its paths and ports moved here.
sed -e "s#/etc/mosquitto/certs/#$certs/#" -e "s#/etc/mosquitto/#$work/#" \
    -e "s#/var/lib/mosquitto/#$work/data/#" \
    -e "s#^listener 8883\$#listener $tls 127.0.0.1#" -e "s#^listener 1883 127.0.0.1\$#listener $plain 127.0.0.1#" \
    "$here/mosquitto.conf" > "$work/mosquitto.conf"
# Run as root, mosquitto would turn into its own user and not read this folder.
printf 'user %s\nlog_dest file %s/broker.log\n' "$(id -un)" "$work" >> "$work/mosquitto.conf"
grep -q "listener $tls 127.0.0.1" "$work/mosquitto.conf" && grep -q "listener $plain 127.0.0.1" "$work/mosquitto.conf" || {
    echo "check-acl.sh: facility/mosquitto.conf has no 'listener 8883' and 'listener 1883 127.0.0.1' lines" >&2
    exit 1
}
mosquitto -c "$work/mosquitto.conf" >"$work/broker.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$plain") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$tls") 2>/dev/null && break
    sleep 0.05
done
if ! kill -0 "${pids[0]}" 2>/dev/null; then
    echo "check-acl.sh: the broker did not start:" >&2
    cat "$work/broker.out" "$work/broker.log" >&2 2>/dev/null
    exit 1
fi

uuid5() { python3 -c 'import sys, uuid; print(uuid.uuid5(uuid.UUID(sys.argv[1]) if len(sys.argv) > 2 else uuid.NAMESPACE_URL, sys.argv[-1]))' "$@"; }
a_id=$(uuid5 "kelatmn/v1/studio-a")
b_id=$(uuid5 "kelatmn/v1/studio-b")
a_source=$(uuid5 "$a_id" "Channel One/1")
b_source=$(uuid5 "$b_id" "Channel One/1")

# publish USER TOPIC PAYLOAD: retained, QoS 1, on the plain loopback listener.
publish() {
    local user=$1 topic=$2 payload=$3
    mosquitto_pub -h 127.0.0.1 -p "$plain" -u "$user" -P "$(pw "$user")" -q 1 -r -t "$topic" -m "$payload" 2>&1
}
# retained TOPIC: what the broker keeps there, as the readers' login reads it.
retained() {
    mosquitto_sub -h 127.0.0.1 -p "$plain" -u fleet -P "$(pw fleet)" --retained-only -C 1 -W 1 -t "$1" 2>/dev/null
}
# may USER TOPIC / may_not USER TOPIC: a unique retained message, then what the reader sees.
n=0
may() {
    n=$((n + 1))
    local payload="probe-$n-$1" out
    out=$(publish "$1" "$2" "$payload")
    [ "$(retained "$2")" = "$payload" ] && pass "$1 may write $2" || fail "$1 may write $2" "the reader did not see it ${out}"
}
may_not() {
    n=$((n + 1))
    local payload="probe-$n-$1"
    publish "$1" "$2" "$payload" >/dev/null
    [ "$(retained "$2")" != "$payload" ] && pass "$1 may not write $2" || fail "$1 may not write $2" "the broker took it"
}

echo "== a broker of facility/mosquitto.conf on 127.0.0.1:$plain (plain) and 127.0.0.1:$tls (TLS)"
echo "-- each monitor writes its own topics and its own tally, nothing of another's"
may studio-a "kelatmn/v1/studio-a/status"
may studio-a "kelatmn/v1/studio-a/Channel One/playlists/1"
may studio-a "x-nmos/events/1.0/sources/$a_source"
may studio-a "x-nmos/events/1.0/connections/$a_id"
may_not studio-a "kelatmn/v1/studio-b/status"
may_not studio-a "kelatmn/v1/studio-b/Channel One/link"
may_not studio-a "x-nmos/events/1.0/sources/$b_source"
may_not studio-a "x-nmos/events/1.0/connections/$b_id"
may_not studio-a "kelatmn/v1/status"
may_not studio-a "kelatmn/v2/studio-a/status"
echo "-- the readers' login reads and never writes"
may_not fleet "kelatmn/v1/studio-a/status"
may_not fleet "kelatmn/v1/fleet/status"
may_not fleet "x-nmos/events/1.0/sources/$a_source"

echo "-- logins"
out=$(mosquitto_pub -h 127.0.0.1 -p "$plain" -q 1 -t "kelatmn/v1/anyone/status" -m x 2>&1)
rc=$?
[ $rc -ne 0 ] && [ -z "$(retained kelatmn/v1/anyone/status)" ] &&
    pass "an anonymous client is refused ($out)" || fail "an anonymous client is refused" "exit $rc: $out"
out=$(mosquitto_pub -h 127.0.0.1 -p "$plain" -u studio-a -P wrong -q 1 -t "kelatmn/v1/studio-a/x" -m x 2>&1)
rc=$?
[ $rc -ne 0 ] && pass "a wrong password is refused ($out)" || fail "a wrong password is refused" "exit $rc: $out"

echo "-- TLS"
out=$(mosquitto_pub -h 127.0.0.1 -p "$tls" --cafile "$certs/kelatmn-ca.crt" -u studio-a -P "$(pw studio-a)" \
    -q 1 -r -t "kelatmn/v1/studio-a/tls" -m over-tls 2>&1)
[ "$(retained kelatmn/v1/studio-a/tls)" = over-tls ] && pass "a client trusting the facility's CA publishes over TLS" ||
    fail "a client trusting the facility's CA publishes over TLS" "$out"
out=$(mosquitto_pub -h 127.0.0.1 -p "$tls" --cafile "$certs/other-ca.crt" -u studio-a -P "$(pw studio-a)" \
    -q 1 -t "kelatmn/v1/studio-a/tls" -m x 2>&1)
rc=$?
[ $rc -ne 0 ] && pass "a client trusting another CA is refused" || fail "a client trusting another CA is refused" "exit $rc"
out=$(mosquitto_pub -h 127.0.0.1 -p "$tls" -u studio-a -P "$(pw studio-a)" -q 1 -t "kelatmn/v1/studio-a/x" -m x 2>&1)
rc=$?
[ $rc -ne 0 ] && pass "plain MQTT on the TLS port is refused" || fail "plain MQTT on the TLS port is refused" "exit $rc"

# The monitor itself: a channel that is never there (nothing listens on its port),
# so it publishes its status and the channel's link, and nothing waits on a system.
if [ -x "$monitor" ]; then
    # (Two channels: one alone that cannot be reached ends the monitor; several are retried.)
    printf 'Channel One 127.0.0.1:%s\nChannel Two 127.0.0.1:%s\n' "$(free_port)" "$(free_port)" > "$work/channels.txt"
    printf '%s\n' "$(pw studio-b)" > "$work/studio-b.login"
    chmod 600 "$work/studio-b.login"
    # run_monitor NAME CAFILE SECONDS: the monitor as studio-b over TLS; its status as
    # the broker keeps it. (A refused handshake is told after a keep-alive of 5 s.)
    run_monitor() {
        "$monitor" --channels "$work/channels.txt" --mqtt "127.0.0.1:$tls" --mqtt-id studio-b \
            --mqtt-user studio-b --mqtt-password-file "$work/studio-b.login" --mqtt-cafile "$2" \
            --mqtt-keepalive 5 --events --duration "$3" >"$work/$1.out" 2>"$work/$1.err" &
        local pid=$!
        pids+=($pid)
        local status=""
        while kill -0 "$pid" 2>/dev/null; do
            status=$(retained kelatmn/v1/studio-b/status)
            case $status in *'"online":true'*) break ;; esac
        done
        wait "$pid" 2>/dev/null
        echo "$status"
    }
    status=$(run_monitor monitor-tls "$certs/kelatmn-ca.crt" 3)
    case $status in
    *'"online":true'*) pass "the monitor connects over TLS with --mqtt-cafile" ;;
    *) fail "the monitor connects over TLS with --mqtt-cafile" "status '$status'; $(head -c 300 "$work/monitor-tls.err")" ;;
    esac
    status=$(run_monitor monitor-other-ca "$certs/other-ca.crt" 8)
    if [ "${status#*\"online\":true}" = "$status" ] && grep -qi "certificate\|TLS" "$work/monitor-other-ca.err"; then
        pass "the monitor trusting another CA is refused and says so ($(grep -i -m1 "certificate\|TLS" "$work/monitor-other-ca.err"))"
    else
        fail "the monitor trusting another CA is refused and says so" "status '$status'; $(grep -v "automation system" "$work/monitor-other-ca.err" | head -c 400)"
    fi
else
    fail "the monitor connects over TLS with --mqtt-cafile" "no monitor at $monitor (build it: scripts/build.sh native)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
