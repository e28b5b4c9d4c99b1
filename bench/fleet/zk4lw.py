"""ZooKeeper's four-letter words over loopback, bounded in time.

  zk4lw.py PORT WORD     prints the answer (nothing when the node does not answer)
"""
import socket
import sys


def ask(port, word, timeout=1.0):
    """The answer of the node on 127.0.0.1:PORT to WORD, or None."""
    try:
        with socket.create_connection(("127.0.0.1", int(port)), timeout=timeout) as s:
            s.settimeout(timeout)
            s.sendall(word.encode())
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks).decode(errors="replace")
    except OSError:
        return None


def mntr(port, timeout=1.0):
    """The mntr figures as a dict (numbers where they are numbers), or None."""
    text = ask(port, "mntr", timeout)
    if not text:
        return None
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition("\t")
        if not key:
            continue
        try:
            out[key] = float(value) if "." in value else int(value)
        except ValueError:
            out[key] = value
    return out


def mode(port, timeout=1.0):
    """"leader", "follower", "standalone" or None (from srvr)."""
    text = ask(port, "srvr", timeout)
    for line in (text or "").splitlines():
        if line.startswith("Mode:"):
            return line.split(":", 1)[1].strip()
    return None


if __name__ == "__main__":
    answer = ask(sys.argv[1], sys.argv[2])
    if answer:
        sys.stdout.write(answer)
