/*
 * Finds the uid of a connected TCP socket by scanning the kernel's IPv4 and IPv6 tables for a row
 * with the wanted two ends. KeyOf turns the caller's textual addresses, and ParseTableEndpoint the
 * hexadecimal columns, into the same Key, so one comparison serves both families. The first
 * matching row with a nonzero inode decides.
 */
#include "procfs/tcp_socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "procfs/file_buffer.h"
#include "procfs/text.h"

namespace vigil {

namespace {

// An address in its 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d) and a port.
struct Key {
  std::array<unsigned char, 16> addr{};
  int port = 0;
  bool operator==(const Key&) const = default;
};

void MapV4(const unsigned char v4[4], std::array<unsigned char, 16>& out) {
  out.fill(0);
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
}

bool KeyOf(const TcpEndpoint& e, Key& k) {
  // Checked here because the tables print a port as four hexadecimal digits, which cannot express
  // anything larger.
  if (e.port < 0 || e.port > 65535) return false;
  k.port = e.port;
  unsigned char v4[4];
  if (inet_pton(AF_INET, e.ip.c_str(), v4) == 1) {
    MapV4(v4, k.addr);
    return true;
  }
  return inet_pton(AF_INET6, e.ip.c_str(), k.addr.data()) == 1;
}

// Exactly `digits` hexadecimal digits.
bool ParseHex(std::string_view s, size_t digits, uint32_t& v) {
  if (s.size() != digits) return false;
  v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    // Each digit shifts the value by four bits: "1F90" goes through 1, 31 and 505 to 8080. Eight
    // digits just fill the 32 bits, so `digits` must not exceed 8.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each
// 32-bit word of the address as a number in its own byte order, the port in host order.
bool ParseTableEndpoint(std::string_view field, Key& k) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = field.substr(0, colon), port = field.substr(colon + 1);
  uint32_t p = 0;
  if (!ParseHex(port, 4, p)) return false;
  k.port = static_cast<int>(p);
  if (addr.size() == 8) {
    uint32_t w;
    if (!ParseHex(addr, 8, w)) return false;
    unsigned char v4[4];
    std::memcpy(v4, &w, 4);
    MapV4(v4, k.addr);
    return true;
  }
  if (addr.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t w;
    if (!ParseHex(addr.substr(i * 8, 8), 8, w)) return false;
    std::memcpy(k.addr.data() + i * 4, &w, 4);
  }
  return true;
}

}  // namespace

absl::StatusOr<uid_t> TcpSocketOwner(const HostRoot& root, const TcpEndpoint& local, const TcpEndpoint& remote) {
  Key want_local, want_remote;
  if (!KeyOf(local, want_local) || !KeyOf(remote, want_remote)) {
    return absl::InvalidArgumentError("not a numeric address: " + local.ip + " or " + remote.ip);
  }
  FileBuffer buf;
  std::vector<std::string_view> fields;
  std::string errors;
  int read = 0;
  // Both tables are tried because an IPv4 connection made through an IPv6 socket is listed in
  // tcp6. An unreadable table is noted and skipped.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::string err;
    if (!buf.Read(root.proc + table, err)) {
      errors += (errors.empty() ? "" : "; ") + err;
      continue;
    }
    ++read;
    LineReader lines(buf.Text());
    std::string_view line;
    lines.Next(line);  // the column names
    while (lines.Next(line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...
      SplitFields(line, fields);
      // The columns used below go up to index 9, the inode.
      if (fields.size() < 10) continue;
      Key l, r;
      if (!ParseTableEndpoint(fields[1], l) || !ParseTableEndpoint(fields[2], r)) continue;
      // The order of the ends matters: when both programs run on this host, the row with the ends
      // swapped is the other program's socket.
      if (!(l == want_local) || !(r == want_remote)) continue;
      uint64_t uid = 0, inode = 0;
      if (!ParseUint64(fields[7], uid) || !ParseUint64(fields[9], inode) || inode == 0) continue;
      return static_cast<uid_t>(uid);
    }
  }
  // Unavailable needs both reads to fail; with one table readable, a missing row is reported as
  // NotFound.
  if (read == 0) return absl::UnavailableError(errors);
  return absl::NotFoundError("no socket of " + local.ip + ":" + std::to_string(local.port) + " connected to " +
                             remote.ip + ":" + std::to_string(remote.port));
}

}  // namespace vigil
