/*
 * Runs RADIUS authentication for a Handle: RadiusCheck sends a first passcode, RadiusNext answers
 * a next-code challenge, and RadiusPin answers a new-PIN challenge. Each loads the config and
 * sends one request through Exchange and Ask to the first server in order that gives a verified
 * reply. It then maps the reply to an Outcome and writes it onto the handle with Apply. Servers
 * that fail to answer are marked dead in a mutex-guarded map shared by all calls, and that map
 * feeds the next server order. A challenge ties later steps to the server that issued it until
 * challenge_timeout_s runs out.
 */
#include "authclient/radius_backend.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "authclient/clock.h"
#include "authclient/radius_config.h"
#include "authclient/radius_map.h"
#include "authclient/radius_transport.h"
#include "authclient/textcodec.h"

namespace kel {
namespace {

using radius::Attribute;
using radius::Config;
using radius::Outcome;
using radius::Server;
using radius::Step;

std::mutex g_dead_mutex;
// Guarded by g_dead_mutex; an entry is erased as soon as that server answers again.
std::map<std::string, int64_t> g_dead_until;  // server name -> steady ms
// Server time minus ServerNow, taken from the last reply carrying a server time; atomic because
// RadiusClockOffset reads it without the lock.
std::atomic<int64_t> g_clock_offset{0};

// Steady clock, so dead times and challenge expiry ignore wall-clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<Attribute> RequestAttributes(const Handle& h, const Config& c, const std::string& state) {
  std::vector<Attribute> a;
  a.push_back({radius::kUserName, h.user});
  a.push_back({radius::kNasIdentifier, c.nas_identifier});
  if (h.client_address) {
    uint32_t v = h.client_address;
    a.push_back({radius::kCallingStationId, std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
                                                std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff)});
  }
  if (!state.empty()) a.push_back({radius::kState, state});
  return a;
}

// Asks the servers in turn (only `only` when it is not empty) until one
// answers with a verified reply; nullptr when none does.
const Server* Ask(const Config& c, const std::vector<Attribute>& attributes, const std::string& password,
                  const std::string& only, radius::Reply* reply) {
  std::vector<size_t> order;
  {
    std::lock_guard<std::mutex> lock(g_dead_mutex);
    // The order is taken once under the lock, and the lock is released before any network exchange
    // so other threads are not blocked while a request waits.
    order = radius::ServerOrder(c, g_dead_until, NowMs());
  }
  for (size_t i : order) {
    const Server& s = c.servers[i];
    // With `only` set, a challenge reply goes to its issuing server alone; if that server is
    // silent, Ask returns nullptr.
    if (!only.empty() && s.Name() != only) continue;
    radius::Exchange to{s.host, s.port, s.secret, c.timeout_s, c.retries};
    radius::Exchanged e = radius::Send(to, attributes, password, reply, nullptr);
    Wipe(to.secret);
    std::lock_guard<std::mutex> lock(g_dead_mutex);
    if (e == radius::Exchanged::kReply) {
      g_dead_until.erase(s.Name());
      radius::NoteAnswered(s.Name());
      return &s;
    }
    // Only silence marks a server dead; other failures just move on to the next server. With
    // dead_time_s 30, it is skipped until now plus 30000 ms, and 0 disables marking.
    if (e == radius::Exchanged::kNoAnswer && c.dead_time_s) g_dead_until[s.Name()] = NowMs() + c.dead_time_s * 1000LL;
  }
  return nullptr;
}

// One request; the outcome is left for the caller to apply. Status
// ACM_INVALID_SERVER when no server answers.
Outcome Exchange(Handle& h, const Config& c, Step step, const std::string& password, const std::string& state,
                 const std::string& only, const Server** server) {
  radius::Reply reply;
  *server = Ask(c, RequestAttributes(h, c, state), password, only, &reply);
  if (!*server) {
    Outcome o;
    o.status = ACM_INVALID_SERVER;
    return o;
  }
  Outcome o = radius::MapReply(reply, step, **server, c.shell_attribute);
  for (Attribute& a : reply.attributes) Wipe(a.value);
  // A negative server_time means the reply carried none, so the offset keeps its old value.
  if (o.server_time >= 0) g_clock_offset = o.server_time - ServerNow();
  return o;
}

int Apply(Handle& h, const Config& c, Outcome& o, const Server* server) {
  h.ClearPending();
  // Each Apply drops any earlier pending challenge; the handle counts as authenticated only on
  // ACM_OK.
  h.authenticated = o.status == ACM_OK;
  if (o.status == ACM_OK) h.shell = o.shell;
  if (o.wait != Pending::kNone && server) {
    h.pending.kind = o.wait;
    h.radius_state = std::move(o.state);
    h.radius_server = server->Name();
    // With challenge_timeout_s 60, the follow-up must come within 60000 ms.
    h.radius_expires_ms = NowMs() + c.challenge_timeout_s * 1000LL;
    if (o.wait == Pending::kNewPin) {
      h.rules = o.rules;
      h.system_pin = std::move(o.system_pin);
    }
  }
  return h.status = o.status;
}

int NoServer(Handle& h) {
  h.ClearPending();
  h.authenticated = false;
  return h.status = ACM_INVALID_SERVER;
}

}  // namespace

bool RadiusSelected() { return radius::SelectedBackend() == radius::Backend::kRadius; }

int64_t RadiusClockOffset() { return g_clock_offset.load(); }

int RadiusCheck(Handle& h, const std::string& passcode) {
  std::shared_ptr<const Config> c = radius::LoadConfig(nullptr);
  if (!c) return NoServer(h);
  const Server* server = nullptr;
  Outcome o = Exchange(h, *c, Step::kCheck, passcode, "", "", &server);
  return Apply(h, *c, o, server);
}

int RadiusNext(Handle& h, const std::string& code) {
  if (h.pending.kind != Pending::kNextCode) return h.status = ACM_WRONG_STATE;
  std::shared_ptr<const Config> c = radius::LoadConfig(nullptr);
  if (!c) return NoServer(h);
  std::string state = h.radius_state, only = h.radius_server;
  // Once expired, the code is sent with no State and to any server, as a fresh check.
  if (NowMs() > h.radius_expires_ms) {  // too late for the challenge: a new check
    Wipe(state);
    only.clear();
  }
  const Server* server = nullptr;
  Outcome o = Exchange(h, *c, Step::kNext, code, state, only, &server);
  Wipe(state);
  return Apply(h, *c, o, server);
}

int RadiusPin(Handle& h, const std::string& pin) {
  if (h.pending.kind != Pending::kNewPin) return h.status = ACM_WRONG_STATE;
  // An empty PIN never loads the config, since it only leaves new-PIN mode.
  std::shared_ptr<const Config> c = pin.empty() ? nullptr : radius::LoadConfig(nullptr);
  if (pin.empty() || NowMs() > h.radius_expires_ms) {
    // Leaving new-PIN mode, or too late: the server's State lapses unused.
    h.ClearPending();
    h.authenticated = false;
    return h.status = ACM_NEW_PIN_REJECTED;
  }
  if (!c) return NoServer(h);
  std::string state = h.radius_state;
  const std::string only = h.radius_server;
  const Server* server = nullptr;
  Outcome o = Exchange(h, *c, Step::kPin, pin, state, only, &server);
  if (o.status == ACM_NEW_PIN_REQUIRED) {  // asked once more: confirm the same PIN
    Wipe(state);
    state = o.state;
    // The second request carries the State from the first reply and the same PIN; a third prompt
    // counts as rejection.
    o = Exchange(h, *c, Step::kPin, pin, state, only, &server);
    if (o.status == ACM_NEW_PIN_REQUIRED) o.status = ACM_NEW_PIN_REJECTED;
  }
  Wipe(state);
  // A PIN step never leaves a challenge pending on the handle.
  o.wait = Pending::kNone;
  return Apply(h, *c, o, server);
}

}  // namespace kel
