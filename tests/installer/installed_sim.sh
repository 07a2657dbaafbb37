# Sourced by the package's Wine tests: the installed LouthSim on a port whose next one (its
# control port) is free too, running the sample hour from a minute before it starts.
# Needs $dir (the installed folder), $work (a scratch folder) and fail; sets $port and $sim.
start_installed_sim() {
    port=$(python3 -c 'import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", p + 1)); break
    except OSError:
        pass
    finally:
        s.close(); t.close()
print(p)')
    # The first events of the sample hour go on air a few seconds after the start.
    (cd "$dir" && exec wine LouthSim.exe --listen "127.0.0.1:$port" --scenario 'scenarios\sample-hour.scn' \
        --start-time 17:59:00.00 --clock accelerated --factor 20) </dev/null >"$work/sim.log" 2>&1 &
    sim=$!
    i=0
    until grep -q listening "$work/sim.log" 2>/dev/null; do
        [ $i -lt 600 ] || { cat "$work/sim.log"; fail "LouthSim did not start"; }
        i=$((i + 1)); sleep 0.1
    done
}
