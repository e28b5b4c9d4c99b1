"""How an agent picks its servers, written out from the agent's documented rules, so the
fleet run can compare what the servers saw with what the rules predict.

- Heartbeat server: a consistent-hash ring over the registered heartbeat servers, 20 points
  per member, each point the CRC-32 (IEEE) of the replica number in decimal followed by the
  member's "ip:port"; the key is the agent's own "ip"; the first point strictly greater than
  the key's CRC-32 wins, past the last point the smallest.
- Transfer server: one instance of the transfer service drawn uniformly at random, kept for
  as long as its pooled connection keeps working. There is no ring: over a fleet the expected
  share of every server is 1/n, with a binomial spread.
"""
import bisect
import math
import zlib

REPLICAS = 20


def crc32(text):
    return zlib.crc32(text.encode()) & 0xFFFFFFFF


class HashRing:
    def __init__(self, members):
        points = {}
        for member in sorted(members):
            for replica in range(REPLICAS):
                points[crc32(f"{replica}{member}")] = member
        self.keys = sorted(points)
        self.points = points

    def get(self, key):
        if not self.keys:
            raise LookupError("empty circle")
        i = bisect.bisect_right(self.keys, crc32(key))
        if i == len(self.keys):
            i = 0
        return self.points[self.keys[i]]


def heartbeat_choice(ips, members):
    """Maps every agent address to the heartbeat server the ring gives it."""
    ring = HashRing(members)
    return {ip: ring.get(ip) for ip in ips}


def uniform_share(agents, servers):
    """The expected number of agents per transfer server and its binomial standard deviation."""
    p = 1.0 / servers
    return agents * p, math.sqrt(agents * p * (1 - p))


if __name__ == "__main__":
    import sys

    # selection.py MEMBER... -- IP...: prints "ip member" per agent.
    args = sys.argv[1:]
    cut = args.index("--")
    for ip, member in heartbeat_choice(args[cut + 1 :], args[:cut]).items():
        print(ip, member)
