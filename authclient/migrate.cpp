/*
 * Moves a text store into a new database file. Inside UpdateTextStore's callback it stamps every
 * disabled user with `now`, writes the whole store to a temporary file beside the database,
 * renames that onto the database path and syncs the directory, and only then renames the text
 * store aside. The callback always answers false, so the text store itself is never written back.
 * The result is UpdateTextStore's own failure when there is one, otherwise the outcome of the
 * write.
 */
#include "authclient/migrate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "authclient/store_backend.h"
#include "authclient/textstore.h"

namespace kel {
namespace {

// Flushes the directory entry so that a rename in it lasts; a directory that cannot be opened is
// passed over without an error.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string MigratedTextStorePath(const std::string& dir) { return dir + "/store.migrated"; }

StoreResult MigrateTextStore(const std::string& dir, int64_t now, size_t* users, std::string* error) {
  const std::string db = DatabasePath(dir), tmp = db + ".migrating";
  struct stat st {};
  // An existing database, or anything else at its path (lstat does not follow a link), stops the
  // move before the text store is touched.
  if (::lstat(db.c_str(), &st) == 0) {
    if (error) *error = db + " exists already";
    return StoreResult::kIoError;
  }
  StoreResult written = StoreResult::kOk;
  StoreResult r = UpdateTextStore(
      dir,
      [&](Store& text) {
        for (auto& u : text.users)
          if (u.disabled) u.disabled_at = now;
        (void)::unlink(tmp.c_str());
        written = WriteSqliteStoreFile(tmp, text, error);
        if (written == StoreResult::kOk && ::rename(tmp.c_str(), db.c_str()) != 0) {
          if (error) *error = db + ": " + std::strerror(errno);
          written = StoreResult::kIoError;
        }
        if (written != StoreResult::kOk) {
          (void)::unlink(tmp.c_str());
          return false;
        }
        SyncDir(dir);
        // A failed rename of the text store still counts as success: the database already holds
        // every user.
        if (::rename(TextStorePath(dir).c_str(), MigratedTextStorePath(dir).c_str()) == 0) SyncDir(dir);
        *users = text.users.size();
        return false;  // the text store itself is never rewritten
      },
      false, error);
  return r != StoreResult::kOk ? r : written;
}

}  // namespace kel
