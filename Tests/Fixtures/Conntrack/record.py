# Records conntrack messages in a network namespace of its own:
#   unshare -n python3 record.py <folder>
# dump.bin: a dump filtered by the report bit (one TCP entry with counts, then
# the end); time-wait.bin: the update event of that entry reaching TIME_WAIT;
# tcp-destroy.bin, udp6-destroy.bin: destroy events with counts (a flush).
import socket, struct, subprocess, sys, threading, time
out = sys.argv[1]
def sh(command): subprocess.run(command, shell=True, check=True)
sh("ip link set lo up")
sh("sysctl -qw net.netfilter.nf_conntrack_acct=1")
for tool in ("iptables-nft", "ip6tables-nft"):
    sh(f"{tool} -t mangle -A OUTPUT -j CONNMARK --set-mark 0x80000000")
def netlink(groups=0):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
    s.bind((0, groups))
    return s
def attr(t, v):
    return struct.pack("=HH", 4 + len(v), t) + v
def request(mtype, flags, family, attrs):
    body = struct.pack("=BBH", family, 0, 0) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), (1 << 8) | mtype, flags, 7, 0) + body
events, datagrams = netlink((1 << 1) | (1 << 2)), []
threading.Thread(target=lambda: [datagrams.append(events.recv(65536)) for _ in iter(int, 1)], daemon=True).start()
server = socket.socket(); server.bind(("127.0.0.1", 5555)); server.listen()
client = socket.create_connection(("127.0.0.1", 5555)); accepted, _ = server.accept()
client.sendall(b"x" * 1000); accepted.recv(2000); accepted.sendall(b"y" * 500); client.recv(1000)
dumper = netlink()
mark = struct.pack("!I", 0x80000000)
dumper.send(request(1, 1 | 0x300, 0, [attr(8, mark), attr(21, mark)]))  # CTA_MARK, CTA_MARK_MASK
open(f"{out}/dump.bin", "wb").write(dumper.recv(65536))
client.close(); accepted.close(); time.sleep(0.5)
receiver = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); receiver.bind(("::1", 5353))
socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b"q" * 100, ("::1", 5353)); receiver.recvfrom(200)
time.sleep(0.5)
dumper.send(request(2, 1 | 4, 0, []))  # a flush destroys every entry
time.sleep(1)
def tells_time_wait(datagram):  # CTA_PROTOINFO_TCP_STATE 7
    return bytes.fromhex("0500010007000000") in datagram
updates = [d for d in datagrams if struct.unpack_from("=H", d, 4)[0] == 0x100]
destroys = [d for d in datagrams if struct.unpack_from("=H", d, 4)[0] == 0x102]
open(f"{out}/time-wait.bin", "wb").write(next(d for d in updates if tells_time_wait(d)))
open(f"{out}/tcp-destroy.bin", "wb").write(next(d for d in destroys if d[16] == socket.AF_INET))
open(f"{out}/udp6-destroy.bin", "wb").write(next(d for d in destroys if d[16] == socket.AF_INET6))
