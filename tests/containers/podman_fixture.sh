#!/bin/bash
# The Podman world that the Podman tests share, made once per test run:
#   setup DIR    a private configuration, store and network folder; the busybox sandbox image and
#                the curl image imported into that store; Debian's registry on a loopback
#                port holding a copy of the sandbox image (referenced by digest, absent locally).
#   cleanup DIR  stops the registry and removes the store.
# DIR/fixture.env lists what the tests read. Without podman the setup fails under CI=true and
# otherwise writes VF_PODMAN_MISSING=1, so the tests skip.
set -euo pipefail

mode=$1
dir=$2

if [ "$mode" = cleanup ]; then
  if [ -f "$dir/registry.pid" ]; then
    kill "$(cat "$dir/registry.pid")" 2>/dev/null || true
    rm -f "$dir/registry.pid"
  fi
  if [ -f "$dir/containers.conf" ] && command -v podman >/dev/null; then
    export CONTAINERS_CONF="$dir/containers.conf" CONTAINERS_STORAGE_CONF="$dir/storage.conf"
    podman rm -a -f --time 0 >/dev/null 2>&1 || true
    podman system reset -f >/dev/null 2>&1 || true
  fi
  if [ -f "$dir/run-dir" ]; then rm -rf "$(cat "$dir/run-dir")"; fi
  rm -rf "$dir"
  exit 0
fi

[ "$mode" = setup ] || { echo "usage: $0 setup|cleanup DIR" >&2; exit 2; }

# A previous run that was cut short may have left its registry behind.
if [ -f "$dir/registry.pid" ]; then kill "$(cat "$dir/registry.pid")" 2>/dev/null || true; fi
if [ -d "$dir/graph" ] && [ -f "$dir/storage.conf" ] && command -v podman >/dev/null; then
  CONTAINERS_CONF="$dir/containers.conf" CONTAINERS_STORAGE_CONF="$dir/storage.conf" \
    podman system reset -f >/dev/null 2>&1 || true
fi
if [ -f "$dir/run-dir" ]; then rm -rf "$(cat "$dir/run-dir")"; fi
rm -rf "$dir"
mkdir -p "$dir"
# The run root lives under a short path: conmon's sockets sit a container id deep inside it, and a
# socket path over 108 bytes leaves a short-lived "podman run" waiting 20 s for its exit code.
run_dir=$(mktemp -d /tmp/vfpr.XXXXXX)
echo "$run_dir" > "$dir/run-dir"

if ! command -v podman >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "podman is not installed" >&2; exit 1; fi
  echo "VF_PODMAN_MISSING=1" > "$dir/fixture.env"
  exit 0
fi
for tool in docker-registry busybox curl python3 tar tinyproxy; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

# Its own temporary folder too: "podman system reset" removes it, and the default (/run/libpod) is
# shared with every other Podman user of the machine.
cat > "$dir/containers.conf" <<EOF
[engine]
tmp_dir = "$run_dir/libpod"
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[network]
network_config_dir = "$dir/net"
EOF
cat > "$dir/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$dir/graph"
runroot = "$run_dir"
EOF
export CONTAINERS_CONF="$dir/containers.conf" CONTAINERS_STORAGE_CONF="$dir/storage.conf"

# The sandbox: busybox, a root user, and package tools that log their arguments and leave marker
# files ("broken" cannot be installed).
root="$dir/sandbox-root"
mkdir -p "$root/bin" "$root/etc" "$root/workspace" "$root/tmp" "$root/usr/bin" "$root/opt" "$root/var/log" "$root/root"
cp "$(command -v busybox)" "$root/bin/busybox"
for t in sh tee mkdir mv rm grep cat sleep ls env touch echo readlink stat chmod chown; do ln -s busybox "$root/bin/$t"; done
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
cat > "$root/usr/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >> /var/log/vf-argv
case "$*" in *broken*) echo 'E: Unable to locate package broken' >&2; exit 100;; esac
[ "$1" = install ] && touch /opt/apt-marker
exit 0
EOF
cat > "$root/usr/bin/python3" <<'EOF'
#!/bin/sh
echo "python3 $*" >> /var/log/vf-argv
touch /opt/pip-marker
EOF
chmod 755 "$root/usr/bin/apt-get" "$root/usr/bin/python3"
tar -C "$root" -cf "$dir/sandbox.tar" .
podman import -q --change "WORKDIR /workspace" "$dir/sandbox.tar" localhost/vf-sandbox:test >/dev/null

# The web helper: the host's curl with the libraries ldd lists.
croot="$dir/curl-root"
mkdir -p "$croot/usr/bin" "$croot/etc" "$croot/tmp"
cp "$(command -v curl)" "$croot/usr/bin/curl"
for lib in $(ldd "$(command -v curl)" | grep -o '/[^ ]*'); do cp --parents -L "$lib" "$croot"; done
for lib in /lib/x86_64-linux-gnu/libnss_files.so.2 /lib/x86_64-linux-gnu/libnss_dns.so.2; do
  [ -e "$lib" ] && cp --parents -L "$lib" "$croot"
done
echo "root:x:0:0:root:/root:/usr/bin/curl" > "$croot/etc/passwd"
echo "hosts: files dns" > "$croot/etc/nsswitch.conf"
tar -C "$croot" -cf "$dir/curl.tar" .
podman import -q --change 'ENTRYPOINT ["/usr/bin/curl"]' "$dir/curl.tar" localhost/vf-curl:test >/dev/null
chroot "$croot" /usr/bin/curl --version | head -1 | grep -q '^curl ' \
  || { echo "the curl rootfs does not run" >&2; exit 1; }

# The registry on a loopback port it is told (REGISTRY_HTTP_ADDR): started in a session of its own on
# a held port, and again on another should another process listen there, until it listens there
# itself (tests/fakes/portkit.py).
cat > "$dir/registry.yml" <<EOF
version: 0.1
log:
  level: error
storage:
  filesystem:
    rootdirectory: $dir/registry
EOF
port=$(python3 "$(dirname "$0")/../fakes/portkit.py" launch --pid-file "$dir/registry.pid" --log "$dir/registry.log" \
  --env 'REGISTRY_HTTP_ADDR=127.0.0.1:{port}' -- docker-registry serve "$dir/registry.yml") \
  || { cat "$dir/registry.log" >&2; exit 1; }
address="127.0.0.1:$port"
curl -fs "http://$address/v2/" >/dev/null || { cat "$dir/registry.log" >&2; exit 1; }
cat > "$dir/registries.conf" <<EOF
[[registry]]
location = "$address"
insecure = true
EOF
export CONTAINERS_REGISTRIES_CONF="$dir/registries.conf"

# The registry's copy differs from the local image (a label), so it is absent from the store
# until a test pulls it.
podman import -q --change "WORKDIR /workspace" --change "LABEL vf.fixture=registry" "$dir/sandbox.tar" \
  localhost/vf-sandbox-remote:push >/dev/null
podman push --tls-verify=false --digestfile "$dir/digest" localhost/vf-sandbox-remote:push \
  "docker://$address/vf-sandbox:bookworm" >/dev/null 2>&1
podman rmi localhost/vf-sandbox-remote:push >/dev/null
# The web helper as the registry serves it; pulling it only names the local curl image anew.
podman push --tls-verify=false localhost/vf-curl:test "docker://$address/curlimages/curl:8.12.1" >/dev/null 2>&1

# The Airlock stand-in: tinyproxy on the busybox rootfs, configured when it starts from the
# rules in /etc/3proxy/3proxy.cfg (exact block lines, or exact allow lines under "deny *"), pushed
# under the Airlock image name. A rule for "standin-rejects.test" makes it exit at once, as the
# real proxy does on a configuration it refuses. The same rootfs (with curl and busybox httpd) is
# the sandbox of proxy-enforced bots and the web servers behind the proxy.
aroot="$dir/airlock-root"
cp -a "$root" "$aroot"
cp "$(command -v curl)" "$aroot/usr/bin/curl"
cp "$(command -v tinyproxy)" "$aroot/usr/bin/tinyproxy"
for bin in curl tinyproxy; do
  for lib in $(ldd "$(command -v $bin)" | grep -o '/[^ ]*'); do cp --parents -L "$lib" "$aroot"; done
done
for lib in /lib/x86_64-linux-gnu/libnss_files.so.2 /lib/x86_64-linux-gnu/libnss_dns.so.2; do
  [ -e "$lib" ] && cp --parents -L "$lib" "$aroot"
done
for t in sed httpd head tr; do ln -sf busybox "$aroot/bin/$t"; done
echo "hosts: files dns" > "$aroot/etc/nsswitch.conf"
echo "proxy:x:1000:1000::/tmp:/bin/sh" >> "$aroot/etc/passwd"
cat > "$aroot/standin.sh" <<'EOS'
#!/bin/sh
cfg=/etc/3proxy/3proxy.cfg
grep -q '^proxy -p3128' "$cfg" || exit 1
grep -q 'standin-rejects.test' "$cfg" && exit 2
{
  echo 'Port 3128'; echo 'Listen 0.0.0.0'; echo 'Timeout 30'; echo 'MaxClients 20'
  echo 'LogFile "/airlock/logs/standin.log"'; echo 'Filter "/airlock/logs/standin.filter"'; echo 'FilterExtended On'
  grep -q '^deny \*$' "$cfg" && echo 'FilterDefaultDeny Yes'
} > /airlock/logs/standin.conf
if grep -q '^deny \*$' "$cfg"; then verb=allow; else verb=deny; fi
sed -n "s/^$verb \* \* //p" "$cfg" | grep -v '^\*' | sed 's/\./\\./g; s/^/^/; s/$/$/' > /airlock/logs/standin.filter
exec /usr/bin/tinyproxy -d -c /airlock/logs/standin.conf
EOS
chmod 755 "$aroot/standin.sh"
tar -C "$aroot" -cf "$dir/airlock.tar" .
podman import -q --change "WORKDIR /workspace" "$dir/airlock.tar" localhost/vf-airlock-sandbox:test >/dev/null
podman import -q --change 'CMD ["/bin/sh", "/standin.sh"]' "$dir/airlock.tar" localhost/vf-airlock-standin:push >/dev/null
podman push --tls-verify=false localhost/vf-airlock-standin:push "docker://$address/3proxy/3proxy:latest" >/dev/null 2>&1
podman rmi localhost/vf-airlock-standin:push >/dev/null

cat > "$dir/fixture.env" <<EOF
CONTAINERS_CONF=$dir/containers.conf
CONTAINERS_STORAGE_CONF=$dir/storage.conf
CONTAINERS_REGISTRIES_CONF=$dir/registries.conf
VF_PODMAN_SANDBOX_IMAGE=localhost/vf-sandbox:test
VF_PODMAN_CURL_IMAGE=localhost/vf-curl:test
VF_PODMAN_REGISTRY=$address
VF_PODMAN_REMOTE_CURL=$address/curlimages/curl:8.12.1
VF_PODMAN_REMOTE_SANDBOX=$address/vf-sandbox:bookworm@$(cat "$dir/digest")
VF_PODMAN_AIRLOCK_IMAGE=$address/3proxy/3proxy:latest
VF_PODMAN_AIRLOCK_SANDBOX_IMAGE=localhost/vf-airlock-sandbox:test
EOF
echo "Podman fixture ready in $dir (registry $address)"
