import socket, struct, os, subprocess, select, sys, time
out = sys.argv[1]
subprocess.run("ip link set lo up", shell=True, check=True)
for tool in ("iptables-nft", "ip6tables-nft"):
    subprocess.run(f"{tool} -t mangle -A OUTPUT -j NFQUEUE --queue-num 0", shell=True, check=True)
nl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
nl.bind((0, 0))
nl.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
def attr(t, v):
    l = 4 + len(v)
    return struct.pack("=HH", l, t) + v + b"\0" * ((4 - l % 4) % 4)
def msg(mtype, flags, queue, attrs):
    body = struct.pack("!BBH", 0, 0, queue) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), (3 << 8) | mtype, flags, 0, 0) + body
def config(copy_range):
    return msg(2, 1 | 4, 0, [attr(1, struct.pack("!BBH", 1, 0, 0)), attr(2, struct.pack("!IB", copy_range, 2)),
                              attr(4, struct.pack("!I", 0b1101)), attr(5, struct.pack("!I", 0b1101))])
def attrs(d):
    at, res = 20, {}
    while at + 4 <= len(d):
        l, t = struct.unpack_from("=HH", d, at)
        if l < 4: break
        res[t & 0x3fff] = d[at+4:at+l]
        at += (l + 3) & ~3
    return res
nl.send(config(65535)); nl.recv(65536)
def pump(seconds):
    got = []
    end = time.time() + seconds
    while time.time() < end:
        r, _, _ = select.select([nl], [], [], 0.02)
        if not r: continue
        data = nl.recv(300000)
        if struct.unpack_from("=H", data, 4)[0] != (3 << 8): continue
        a = attrs(data)
        pid = struct.unpack_from("!I", a[1], 0)[0]
        got.append(data)
        nl.send(msg(1, 1, 0, [attr(2, struct.pack("!II", 1, pid))]))
    return got
def save(name, data):
    open(os.path.join(out, name + ".bin"), "wb").write(data)
# A SYN of a root socket, and the kernel's own reset, of no socket.
c = socket.socket(); c.setblocking(False)
try: c.connect(("127.0.0.1", 4000))
except BlockingIOError: pass
got = pump(0.3)
save("tcp-syn-uid", next(d for d in got if 16 in attrs(d)))
save("tcp-reset-no-uid", next(d for d in got if 16 not in attrs(d)))
# An IPv6 UDP datagram.
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
u.sendto(b"a DNS query", ("::1", 5353))
got = pump(0.3)
save("udp6", next(d for d in got if d.find(b"a DNS query") > 0))
# A GSO packet: one write larger than the link's MTU to a server over veth.
peer = subprocess.Popen(["unshare", "-n", "sleep", "30"])
time.sleep(0.3)
sh = lambda c: subprocess.run(c, shell=True, check=True)
sh(f"ip link add va type veth peer name vb && ip link set vb netns {peer.pid}")
sh("ip addr add 198.51.100.1/24 dev va && ip link set va up")
sh(f"nsenter -t {peer.pid} -n sh -c 'ip link set lo up; ip addr add 198.51.100.2/24 dev vb; ip link set vb up'")
server = subprocess.Popen(["nsenter", "-t", str(peer.pid), "-n", "python3", "-c",
    "import socket;l=socket.socket();l.bind(('198.51.100.2',4001));l.listen(1);s,_=l.accept();import time;[s.recv(65536) for _ in range(20)]"])
time.sleep(0.5)
c = socket.socket(); c.setblocking(False)
try: c.connect(("198.51.100.2", 4001))
except BlockingIOError: pass
pump(0.5)
c.setblocking(True); c.sendall(b"x" * 4000)
got = pump(0.5)
gso = [d for d in got if 14 in attrs(d) and struct.unpack("!I", attrs(d)[14])[0] & 2]
print("gso", len(gso), [(len(d), attrs(d).get(14)) for d in got][:4])
if gso: save("tcp-gso", max(gso, key=len))
# A datagram cut short by the copy range.
nl.send(msg(2, 1 | 4, 0, [attr(2, struct.pack("!IB", 128, 2))])); pump(0.1)
u4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u4.sendto(b"y" * 1000, ("127.0.0.1", 5000))
got = pump(0.3)
save("udp-cut", next(d for d in got if 13 in attrs(d)))
print("ok"); peer.kill(); server.kill()
