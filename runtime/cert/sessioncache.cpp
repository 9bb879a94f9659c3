/*
 * Keeps an in-process list of session-certificate texts keyed by user and domain, compared without
 * regard to case, behind one mutex. The LDMDesktop* functions are the cache host's store, lookup
 * and clear operations on that list. The CM* functions turn an external object into its text form
 * and back, and reach the host only through the table returned by CMGetCacheDispatch(). A store
 * puts the new entry at the front and drops any earlier entry for the same pair, so a lookup finds
 * at most one match.
 */
#include "runtime/cert/sessioncache.h"

#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "qvcert.h"
#include "runtime/cert/cm_internal.h"

namespace qv::cert {
namespace {

constexpr char kModule[] = "CMcache";

// One cached certificate. User and domain are kept as the caller spelled them, and matching
// ignores case.
struct Entry {
  std::string user;
  std::string domain;
  SecureBytes text;  // session-certificate object, text form
};

// Guards g_cache. Every function below that reads or changes the list holds it for the whole
// access.
std::mutex g_cacheMutex;
// Newest first. Entries are held by unique_ptr, so an entry can be moved out of the list without
// copying its certificate text.
std::list<std::unique_ptr<Entry>> g_cache;

// Compares a stored name with a caller's C string through EqualNoCase, so "ALICE" and "alice" find
// the same entry.
bool Same(const std::string& a, const char* b) { return EqualNoCase(a.c_str(), b); }

}  // namespace

QVSTATUS CreateSessionCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.clear();
  return QV_OK;
}

size_t SessionCacheEntriesForTest() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  return g_cache.size();
}

void DestroySessionCache() {
  std::lock_guard<std::mutex> lock(g_cacheMutex);
  g_cache.clear();
}

}  // namespace qv::cert

using namespace qv::cert;

extern "C" {

QVSTATUS LDMDesktopStoreSessionCert(const char* user, const char* domain, const CM_CRED_BUFFER* text) {
  CM_ENTER(kModule, "LDMDesktopStoreSessionCert");
  // A null bytes pointer is accepted only when the length is zero, so an empty certificate text
  // can still be stored.
  if (!user || !domain || !text || (text->length && !text->bytes)) {
    CM_LEAVE(kModule, "LDMDesktopStoreSessionCert", QVS_CM_NULL_POINTER);
    return QVS_CM_NULL_POINTER;
  }
  // The entry is allocated and filled before the lock is taken, so copying the text does not hold
  // up other callers. With nothrow, an allocation failure comes back as null and is reported as
  // QVS_CM_ENTRY_NO_MEMORY.
  std::unique_ptr<Entry> entry(new (std::nothrow) Entry);
  if (!entry) {
    CM_LEAVE(kModule, "LDMDesktopStoreSessionCert", QVS_CM_ENTRY_NO_MEMORY);
    return QVS_CM_ENTRY_NO_MEMORY;
  }
  entry->user = user;
  entry->domain = domain;
  entry->text = SecureBytes(text->bytes, text->length);
  // Finding the old entry and putting the new one in are one locked step, so
  // that two stores for the same user and domain leave one entry.
  std::unique_ptr<Entry> old;
  {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (auto it = g_cache.begin(); it != g_cache.end(); ++it) {
      if (Same((*it)->user, user) && Same((*it)->domain, domain)) {
        // The replaced entry is moved out rather than destroyed here, so its text is wiped after
        // the lock is released.
        old = std::move(*it);
        g_cache.erase(it);
        break;
      }
    }
    // For example, storing alice/CORP twice leaves one entry at the front, and the second call
    // returns QVE_CM_CERT_REPLACED.
    g_cache.push_front(std::move(entry));
  }
  const QVSTATUS status = old ? QVE_CM_CERT_REPLACED : QV_OK;
  old.reset();  // wiped outside the lock
  CM_LEAVE(kModule, "LDMDesktopStoreSessionCert", status);
  return status;
}

QVSTATUS LDMDesktopGetSessionCert(const char* user, const char* domain, CM_CRED_BUFFER* out) {
  CM_ENTER(kModule, "LDMDesktopGetSessionCert");
  QVSTATUS status = QVE_CM_NO_SESSION_CERT;
  // The output is cleared before any check, so every failure path leaves {0, nullptr}.
  // CMGetSessionCert relies on bytes being null when nothing was copied.
  if (out) *out = CM_CRED_BUFFER{0, nullptr};
  if (!user || !domain || !out) {
    status = QVS_CM_NULL_POINTER;
  } else {
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (const auto& e : g_cache) {
      CM_TRACE(kTraceDetail, kModule, "Search index: %s\\%s, This SessionCert: %s\\%s.", domain, user,
               e->domain.c_str(), e->user.c_str());
      if (Same(e->user, user) && Same(e->domain, domain)) {
        // The caller gets its own copy made by CopyBytes. CMGetSessionCert releases it with
        // WipeFree after parsing it.
        if ((out->bytes = CopyBytes(e->text.data(), e->text.size()))) {
          out->length = static_cast<uint32_t>(e->text.size());
          status = QV_OK;
        } else {
          status = QVS_CM_ENTRY_NO_MEMORY;
        }
        break;
      }
    }
  }
  CM_LEAVE(kModule, "LDMDesktopGetSessionCert", status);
  return status;
}

QVSTATUS LDMDesktopClearSessionCerts(void) {
  CM_ENTER(kModule, "LDMDesktopClearSessionCerts");
  // Clearing goes through CreateSessionCache, which empties the list and returns QV_OK.
  QVSTATUS status = CreateSessionCache();
  CM_LEAVE(kModule, "LDMDesktopClearSessionCerts", status);
  return status;
}

QVSTATUS CMStoreSessionCert(const char* user, const char* domain, HQVEXTOBJ obj) {
  CM_ENTER(kModule, "CMStoreSessionCert");
  CM_TRACE(kTraceFlow, kModule, "Storing SessionCert with domain: %s, user: %s", domain ? domain : "",
           user ? user : "");
  size_t length = 0;
  // Two steps: ask for the external size, then write the object into a wiping buffer of exactly
  // that size. The write may update length to the count actually written.
  QVSTATUS status = errQVExtObjExternalSize(obj, &length);
  if (status == QV_OK) {
    SecureBytes text(length);
    status = errQVExtObjWriteToBuffer(obj, reinterpret_cast<char*>(text.data()), &length);
    if (status == QV_OK) {
      CM_CRED_BUFFER buf{static_cast<uint32_t>(length), text.data()};
      // Null user or domain are not checked here. Only the trace above substitutes "", and the
      // dispatched store reports them.
      status = CMGetCacheDispatch()->storeSessionCert(user, domain, &buf);
    }
  }
  CM_LEAVE(kModule, "CMStoreSessionCert", status);
  return status;
}

QVSTATUS CMGetSessionCert(const char* user, const char* domain, HQVEXTOBJ* obj) {
  CM_ENTER(kModule, "CMGetSessionCert");
  CM_TRACE(kTraceFlow, kModule, "Trying to get SessionCert with domain: %s, user: %s", domain ? domain : "",
           user ? user : "");
  // The output is cleared first, so any failure leaves *obj null. A null obj skips the dispatch
  // call and returns QVS_CM_NULL_POINTER.
  if (obj) *obj = nullptr;
  CM_CRED_BUFFER buf{0, nullptr};
  QVSTATUS status = obj ? CMGetCacheDispatch()->getSessionCert(user, domain, &buf) : QVS_CM_NULL_POINTER;
  if (status == QV_OK)
    status = errQVExtObjCreateObjFromBuffer(obj, reinterpret_cast<const char*>(buf.bytes), buf.length);
  // The copied text is wiped and freed whether or not parsing it succeeded.
  if (buf.bytes) WipeFree(buf.bytes, buf.length);
  CM_LEAVE(kModule, "CMGetSessionCert", status);
  return status;
}

QVSTATUS CMClearSessionCerts(void) {
  CM_ENTER(kModule, "CMClearSessionCerts");
  QVSTATUS status = CMGetCacheDispatch()->clearSessionCerts();
  CM_LEAVE(kModule, "CMClearSessionCerts", status);
  return status;
}

}  // extern "C"
