/*
 * Builds and checks the legacy 228-byte cookie, which is URL-encoded for the header. In order it
 * holds a version word, the user, shell and browser fields, the client IPv4 address, a big-endian
 * stamp, the server address and port, a random identifier, a 16-byte random area and the 16-byte
 * integrity value. The integrity value is MD5 over the first 210 bytes while the random area
 * briefly holds MD5 of the secret and the stamp. The builder then overwrites that area with random
 * bytes, and the checker rebuilds it on a copy. Checks run in order: integrity, client address
 * unless ignored, then freshness.
 */
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "web/cookie.h"
#include "web/secret_notice.h"
#include "web/timebase.h"
#include "web/trace.h"
#include "web/urlcode.h"

namespace lantra {
namespace {

constexpr char kModule[] = "LantraCookie43";
// Offsets: user takes 32 bytes at 4, shell 64 at 36, browser 64 at 100, client 4 at 164, time 4 at
// 168, server 4 at 172 and port 2 at 176. The identifier takes 16 at 178, the random area 16 at
// 194 and integrity 16 at 210. Bytes 226 and 227 keep the space fill.
constexpr size_t kOffUser = 4, kOffShell = 36, kOffAgent = 100, kOffClient = 164, kOffTime = 168,
                 kOffServer = 172, kOffPort = 176, kOffId = 178, kOffRandom = 194, kOffMac = 210;

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Copies at most size - 1 characters and always ends with a NUL, so a 40-character user becomes 31
// characters and a NUL in the 32-byte field. Null text gives an empty field.
void PutText(uint8_t* field, size_t size, const char* text) {
  size_t n = text ? strnlen(text, size - 1) : 0;
  std::memcpy(field, text ? text : "", n);
  field[n] = 0;
}

// Returns false for a null context or any failing EVP call. With bl 0 the second update is
// skipped, so b may be null.
bool Md5(const uint8_t* a, size_t al, const uint8_t* b, size_t bl, uint8_t out[16]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, a, al) == 1 &&
            (bl == 0 || EVP_DigestUpdate(ctx, b, bl) == 1) && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The integrity value: MD5 over bytes 0-209 while 194-209 hold
// MD5(secret || stored time). Leaves those 16 bytes as computed.
bool Integrity(uint8_t* v, const LANTRA_SETTINGS& s, uint8_t out[16]) {
  return Md5(s.secret, kSecretSize, v + kOffTime, 4, v + kOffRandom) && Md5(v, kOffMac, nullptr, 0, out);
}

// Returns the address in network order, or 0xFFFFFFFF for null text or text that inet_pton cannot
// read as IPv4.
uint32_t Ipv4(const char* text) {
  struct in_addr a{};
  return text && inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : 0xFFFFFFFFu;
}

}  // namespace

bool GetLantraV43Cookie(const char* cookie_header, const char* token, uint8_t out[kV43Size]) {
  const char* at = cookie_header && token ? std::strstr(cookie_header, token) : nullptr;
  if (!at) return false;
  bool ended = false;
  size_t n = UrlDecode(at + std::strlen(token), out, kV43Size, &ended);
  // True only when the decoded value fills all 228 bytes without ending before them.
  return n == kV43Size && !ended;
}

bool LantraNewV43Cookie(const char* user, const char* nonce_text, const char* shell, const char* client_address,
                        const char* browser, uint32_t server_address, uint16_t server_port, char* out,
                        const LANTRA_SETTINGS& s) {
  uint8_t v[kV43Size];
  // The space fill leaves the bytes after each field's NUL, and the two trailing bytes, as spaces.
  std::memset(v, ' ', sizeof v);
  PutBE32(v, 2);
  PutText(v + kOffUser, 32, user);
  PutText(v + kOffShell, 64, shell);
  PutText(v + kOffAgent, 64, browser);
  uint32_t client = Ipv4(client_address);
  std::memcpy(v + kOffClient, &client, 4);
  uint32_t now = static_cast<uint32_t>(AgentTime());
  // Only the stamp and the port are written big-endian. The client and server addresses are copied
  // in network order as they come.
  PutBE32(v + kOffTime, now);
  std::memcpy(v + kOffServer, &server_address, 4);
  v[kOffPort] = static_cast<uint8_t>(server_port >> 8);
  v[kOffPort + 1] = static_cast<uint8_t>(server_port);
  // The identifier is random: a hash of the time and the passcode would let
  // the PIN be searched for offline.
  if (RAND_bytes(v + kOffId, 16) != 1) return false;
  LANTRA_TRACE(1, "Creating cookie with user=%s, shell=%s, agent=%s, serverIP=%d", user ? user : "",
               shell ? shell : "", browser ? browser : "", static_cast<int>(server_address));
  LANTRA_TRACE(1, "serverport=%d, qv_time=%d, userIP=%d", server_port, static_cast<int>(now), static_cast<int>(client));
  // Integrity is computed while the random area holds the secret digest. That area is then
  // replaced with random bytes, so the cookie does not carry the digest, and the checker rebuilds
  // it from the stamp.
  if (!Integrity(v, s, v + kOffMac) || RAND_bytes(v + kOffRandom, 16) != 1) return false;
  UrlEncode(v, sizeof v, out);
  (void)nonce_text;
  return true;
}

int LantraValidV43Cookie(const char* cookie_header, const char* user, const char* client_address,
                         const char* browser, uint8_t out[kV43Size], const LANTRA_SETTINGS& s) {
  if (!GetLantraV43Cookie(cookie_header, kLegacyCookie, out)) {
    LogEventLevel(2, QVE_WEB_NO_COOKIE, "");
    LANTRA_TRACE(8, "No Lantra V4.3 cookie found");
    return V44_NO_COOKIE;
  }
  char name[32];
  // The name is read before the integrity check, and is used only for the notice and the logs.
  std::memcpy(name, out + kOffUser, 31);
  name[31] = 0;
  uint8_t copy[kV43Size], mac[16];
  // Integrity writes into the random area, so it runs on a copy to leave `out` as received.
  std::memcpy(copy, out, kV43Size);
  if (!Integrity(copy, s, mac) || !SameHash(mac, out + kOffMac, 16)) {
    NoteCookieIntegrity(name);
    LANTRA_TRACE(8, "Cookie MD5 MAC comparision failed");
    return V44_COOKIE_MD5_FAILED;
  }
  if (!s.IgnoreBrowserIPAddress) {
    uint32_t client = Ipv4(client_address);
    if (std::memcmp(&client, out + kOffClient, 4) != 0) {
      char agent[64];
      std::memcpy(agent, out + kOffAgent, 63);
      agent[63] = 0;
      struct in_addr a;
      std::memcpy(&a.s_addr, out + kOffClient, 4);
      char ip[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &a, ip, sizeof ip);
      LogEvent(QVE_WEB_CLIENT_MISMATCH, name);
      LANTRA_TRACE(8, "Anti-spoofing info comparision failed.  Cookie: ip=%s, user=%s, agent=%s.", ip, name, agent);
      LANTRA_TRACE(8, "Incoming: ip=%d, user=%s, agent=%s.", static_cast<int>(client), user ? user : "",
                   browser ? browser : "");
      return V44_COOKIE_CLIENT_MISMATCH;
    }
  }
  // Example: ExpireAfter 15 allows 900 seconds, so a stamp of 1000 stays valid while now is below
  // 1900. A stamp more than 300 seconds ahead of now counts as expired whatever ExpireAfter says.
  int64_t stamp = static_cast<int64_t>(GetBE32(out + kOffTime)), now = AgentTime();
  if (stamp > now + kClockSkew) {
    LANTRA_TRACE(8, "Cookie of %s is stamped ahead of the time base", name);
  } else if (stamp + static_cast<int64_t>(s.ExpireAfter) * 60 > now) {
    return V44_VALID_COOKIE;
  }
  LogEventLevel(2, QVE_WEB_COOKIE_EXPIRED, name);
  return V44_COOKIE_EXPIRED;
}

}  // namespace lantra
