#!/bin/sh
# The real program and Debian's rclone against servers on 127.0.0.1 whose
# replies cost: a WebDAV front end that answers every request 500 with a body
# repeating the request's path 300 000 times (rclone prints that body in its
# error line, a line of megabytes), and a model host that redirects to
# addresses whose port does not parse. The failure's advice is written within
# seconds; the downloads end in a clear error, nothing is fetched from the
# port a large one would wrap onto, and the engine is not left downloading.
set -eu
bin=$1
. "$(dirname "$0")/common.sh"
unset APPDATA
bridge=127.0.0.1:$(random_port)
export VELTRIMAK_TEST_BRIDGE=$bridge
data=$home/.config/Veltrimak
docs=$home/Docs
mkdir -p "$data" "$docs"

# serve MODE PORT-FILE [ARG]: a raw HTTP server on 127.0.0.1 that writes its
# port to PORT-FILE and answers every request by MODE: "echo" 500 with the
# path repeated ARG times, "redirect" 302 to ARG, "note" 200 and the path
# appended to $home/noted.
serve() {
  /usr/bin/python3 -c '
import socket, sys, threading
mode, port_file, arg = sys.argv[1], sys.argv[2], sys.argv[3]
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(64)
open(port_file, "w").write(str(s.getsockname()[1]))
def answer(c):
    head = b""
    while b"\r\n\r\n" not in head:
        got = c.recv(65536)
        if not got:
            c.close()
            return
        head += got
    path = head.split(b"\r\n")[0].split(b" ")[1]
    if mode == "echo":
        status, extra, body = b"500 Internal Server Error", b"", path * int(arg)
    elif mode == "redirect":
        status, extra, body = b"302 Found", b"Location: " + arg.encode() + b"\r\n", b""
    else:
        open(sys.argv[4], "ab").write(path + b"\n")
        status, extra, body = b"200 OK", b"", b"model"
    c.sendall(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: " +
              str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    c.close()
while True:
    conn, _ = s.accept()
    threading.Thread(target=answer, args=(conn,), daemon=True).start()
' "$1" "$2" "${3:-}" "$home/noted" &
}
pids=
trap 'for p in $pids; do kill "$p" 2>/dev/null || true; done; [ -z "$pid" ] || kill $pid 2>/dev/null || true; remove_home' EXIT
port_of() {  # port-file
  has() { [ -s "$1" ]; }
  wait_until 100 has "$1" || fail "no server wrote $1"
  cat "$1"
}

serve echo "$home/echo.port" 300000
pids="$pids $!"
echo_port=$(port_of "$home/echo.port")
printf '[web]\ntype = webdav\nurl = http://127.0.0.1:%s/dav\nvendor = other\n' "$echo_port" \
  > "$data/rclone.conf"
echo hola > "$docs/f f.txt"
rule='{"rule":{"id":"docs","name":"Docs","source_path":"'$docs'","targets":[{"id":"t-docs",'
rule=$rule'"remote_name":"web","remote_path":"Copia","protocol":"webdav","display_name":"web"}],'
rule=$rule'"sync_mode":"realtime","strategy":"copy","filter_preset":"none","custom_excludes":[],'
rule=$rule'"encryption_enabled":false,"enabled":true,"conflict_strategy":"keep_local"}}'
"$bin/veltrimak-invoke" save_sync_rule "$rule" > /dev/null || fail "rule not saved"
q() { sqlite3 -cmd ".timeout 5000" "$db" "$1"; }

# 1. The rule's first copy meets the endless error line.
start_program
token=$(cat "$data/test-bridge-token")
call() {
  curl -sS --max-time 120 -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"cmd\":\"$1\",\"args\":$2}" "http://$bridge/ipc/invoke" || echo "curl failed"
}
ran() { grep -q "rclone finalizado — éxito: false" "$log"; }
wait_until 600 ran || fail "the copy to the failing server did not end"
advised() {
  [ -n "$(q "SELECT last_error FROM task_queue WHERE local_path = '$docs' AND last_error IS NOT NULL")" ]
}
# Seconds, not the minutes a reading that grows with the square of the line takes.
wait_until 300 advised ||
  fail "no advice 30 s after the run: $(q "SELECT status FROM task_queue WHERE local_path = '$docs'")"
error=$(q "SELECT last_error FROM task_queue WHERE local_path = '$docs'")
case $error in
  "Error durante la sincronización: "*) ;;
  *) fail "the advice: $(echo "$error" | head -c 300)" ;;
esac
[ "${#error}" -lt 1000 ] || fail "the row keeps ${#error} bytes of error"
echo "ok: a server's endless error line is advised within seconds, in a short text"

# 2. A model host whose redirects name ports that do not parse; a host that
# serves a model stands at the port the large one would wrap onto.
serve note "$home/note.port"
pids="$pids $!"
note_port=$(port_of "$home/note.port")
n=0
for location in "https://127.0.0.1:99999999999/model.gguf" \
  "http://127.0.0.1:$((65536 + note_port))/m.gguf" "http://127.0.0.1:0/m.gguf"; do
  n=$((n + 1))
  serve redirect "$home/redirect$n.port" "$location"
  pids="$pids $!"
  redirect_port=$(port_of "$home/redirect$n.port")
  stop_program TERM
  export VELTRIMAK_MODEL_HOST_URL=http://127.0.0.1:$redirect_port
  start_program
  token=$(cat "$data/test-bridge-token")
  reply=$(call download_ai_model '{"modelId":"Qwen3-1.7B-Q4_K_M"}')
  case $reply in
    *'"error":"Error conectando para descarga: dirección no admitida (servidor o puerto no válido)'*) ;;
    *) fail "the download redirected to $location: $reply" ;;
  esac
  state=$(call get_ai_status '{}')
  case $state in
    *Downloading*) fail "the engine after the download redirected to $location: $state" ;;
  esac
done
[ ! -e "$home/noted" ] || fail "fetched from the wrapped port: $(cat "$home/noted")"
echo "ok: redirects to ports that do not parse end in their own error, and nothing is fetched"

stop_program TERM
echo "outside replies test passed"
