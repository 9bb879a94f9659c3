// The domain secret: generated here, or carried between the hosts of a
// domain in a 512-byte file locked with a password.
//
// File layout before locking: 4 random bytes, "QVI DATA" NUL and random
// bytes to 32, the site's DomainName NUL-terminated and random bytes to 300,
// the 32-byte secret encrypted under a fixed key text, 180 random bytes. The
// whole is then encrypted under a key derived from the password followed by
// the fixed key text. Both layers are RC5-CBC with a fixed vector.
#pragma once

#include <cstdint>
#include <string>

#include "platform/metabase/metabase.h"
#include "web/settings.h"
#include "web/snapin/messages.h"

namespace lantra::snapin {

inline constexpr size_t kSecretFileSize = 512;
inline constexpr size_t kMinPassword = 6, kMaxPassword = 32;
inline constexpr char kSecretFileName[] = "domain.qvi";

// 0, kPasswordsDiffer or kPasswordTooShort (also for more than 32).
int CheckNewPassword(const std::string& password, const std::string& confirmation);

// The locked file.
bool LockSecretFile(const std::string& domain_name, const uint8_t secret[kSecretSize], const std::string& password,
                    std::string* file);
// 0 or kWrongPassword.
int UnlockSecretFile(const std::string& file, const std::string& password, std::string* domain_name,
                     uint8_t secret[kSecretSize]);

// Writes the site's secret to `path` (root-only; nothing is left behind on
// failure). Returns 0, the password message, kCannotCreateFile,
// kCannotWriteFile or kMetabaseError; each is shown.
int ExportSecret(const std::string& site, const std::string& path, const std::string& password,
                 const std::string& confirmation, Prompter& prompter);
// Asks kAskOverrideSecret when the site has a secret, reads and unlocks the
// file (kCannotOpenFile, kCannotReadFile, kWrongPassword), asks
// kDomainMismatch when the domain names differ (without case), and saves the
// secret. Returns 0 or the message (the question's number after No).
int ImportSecret(const std::string& site, const std::string& path, const std::string& password,
                 Prompter& prompter);
// Asks kAskOverrideSecret when the site has a secret, makes and saves a new
// one, then exports it; an export that is not completed shows kExportLater.
int GenerateSecret(const std::string& site, const std::string& path, const std::string& password,
                   const std::string& confirmation, Prompter& prompter);

}  // namespace lantra::snapin
