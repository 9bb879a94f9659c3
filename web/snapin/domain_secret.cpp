/*
 * Makes, exports and imports the site's domain secret, kept in the stored settings record, by way
 * of a 512-byte file with two RC5-CBC layers. LockSecretFile fills a buffer with random bytes and
 * places the marker text, the domain name and the secret at fixed offsets. It then encrypts the
 * secret region under the fixed 8-byte key, and the whole buffer under a PBKDF2-SHA256 key derived
 * from the password. UnlockSecretFile reverses both layers and treats a missing marker as a wrong
 * password; both functions wipe their buffer and key on every path. ExportSecret, ImportSecret and
 * GenerateSecret load the settings, show any refusal through the Prompter and return its message
 * id.
 */
#include "web/snapin/domain_secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "platform/paths/paths.h"
#include "runtime/cert/rc5.h"
#include "web/metabase_ops.h"
#include "web/properties.h"

namespace lantra::snapin {

using namespace qv::mb;

namespace {

// Serves as the 8-byte inner key, as the PBKDF2 salt, and as text appended to the password before
// stretching.
constexpr char kFixedKeyText[] = "QvIdOmKy";  // 8 characters
constexpr uint8_t kFileIv[8] = {0x44, 0x6f, 0x6d, 0x53, 0x65, 0x63, 0x49, 0x56};
constexpr char kMagic[] = "QVI DATA";
// The marker sits at 4, the 268-byte domain field runs from 32 to 300, and the secret starts at
// 300. Lock and Unlock must agree on these offsets.
constexpr size_t kOffMagic = 4, kOffDomain = 32, kOffSecret = 300, kDomainField = 268;
constexpr int kKdfIterations = 20000;

bool Crypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length, bool encrypt) {
  qv::rc5::Schedule schedule;
  if (!qv::rc5::Setup(&schedule, key, key_length, qv::rc5::kDefaultRounds)) return false;
  bool ok = encrypt ? qv::rc5::CbcEncrypt(schedule, kFileIv, data, length, data)
                    : qv::rc5::CbcDecrypt(schedule, kFileIv, data, length, data);
  qv::rc5::Wipe(&schedule);
  return ok;
}

// The file key: the password followed by the fixed text, stretched.
bool FileKey(const std::string& password, uint8_t key[16]) {
  // PBKDF2-HMAC-SHA256 over password plus fixed text, salted with the fixed text, 20000
  // iterations, yields the 16-byte key; the joined text is wiped.
  std::string text = password + kFixedKeyText;
  bool ok = PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()),
                              reinterpret_cast<const unsigned char*>(kFixedKeyText), 8, kKdfIterations, EVP_sha256(),
                              16, key) == 1;
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

const uint8_t* FixedKey() { return reinterpret_cast<const uint8_t*>(kFixedKeyText); }

std::unique_ptr<LANTRA_SETTINGS> Load(const std::string& site, HRESULT* hr) {
  auto s = std::unique_ptr<LANTRA_SETTINGS>(new (std::nothrow) LANTRA_SETTINGS);
  *hr = s ? Lantra_LoadSettings(nullptr, site.c_str(), s.get()) : E_OUTOFMEMORY;
  return s;
}

int MetabaseFailure(HRESULT hr, Prompter& prompter) {
  prompter.Show(kMetabaseError, MessageText(kMetabaseError, hr));
  return kMetabaseError;
}

int Refuse(int id, Prompter& prompter) {
  prompter.Show(id, MessageText(id));
  return id;
}

// A first byte of 0 reads as "no secret", as the pages always did.
bool HasSecret(const LANTRA_SETTINGS& s) { return s.secret_stored && s.secret[0] != 0; }

// RebuildPads runs on the record after the new secret is copied in, so it sees that secret before
// the save.
int SaveSecret(const std::string& site, LANTRA_SETTINGS* s, const uint8_t secret[kSecretSize], Prompter& prompter) {
  std::memcpy(s->secret, secret, kSecretSize);
  RebuildPads(s);
  HRESULT hr = Lantra_SaveSettings(nullptr, site.c_str(), s);
  return Failed(hr) ? MetabaseFailure(hr, prompter) : 0;
}

}  // namespace

int CheckNewPassword(const std::string& password, const std::string& confirmation) {
  if (password != confirmation) return kPasswordsDiffer;
  if (password.size() < kMinPassword || password.size() > kMaxPassword) return kPasswordTooShort;
  return 0;
}

bool LockSecretFile(const std::string& domain_name, const uint8_t secret[kSecretSize], const std::string& password,
                    std::string* file) {
  uint8_t buf[kSecretFileSize], key[16];
  // The whole buffer starts random, so gaps between fields are random too. A name of 268
  // characters or more is refused, because it and its NUL must end before offset 300.
  bool ok = domain_name.size() < kDomainField && RAND_bytes(buf, sizeof buf) == 1;
  if (ok) {
    std::memcpy(buf + kOffMagic, kMagic, sizeof kMagic);
    std::memcpy(buf + kOffDomain, domain_name.c_str(), domain_name.size() + 1);
    std::memcpy(buf + kOffSecret, secret, kSecretSize);
    // The inner layer covers only the secret region, under the fixed key; the outer layer then
    // covers all 512 bytes, marker included, under the password key.
    ok = Crypt(FixedKey(), 8, buf + kOffSecret, kSecretSize, true) && FileKey(password, key) &&
         Crypt(key, sizeof key, buf, sizeof buf, true);
  }
  if (ok) file->assign(reinterpret_cast<const char*>(buf), sizeof buf);
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(key, sizeof key);
  return ok;
}

int UnlockSecretFile(const std::string& file, const std::string& password, std::string* domain_name,
                     uint8_t secret[kSecretSize]) {
  // Any size other than 512, like every other failure here, is reported as kWrongPassword.
  if (file.size() != kSecretFileSize) return kWrongPassword;
  uint8_t buf[kSecretFileSize], key[16];
  std::memcpy(buf, file.data(), sizeof buf);
  int result = kWrongPassword;
  // The marker check after the outer decryption is what detects a wrong password. domain_name and
  // secret are written only when every step succeeds.
  if (FileKey(password, key) && Crypt(key, sizeof key, buf, sizeof buf, false) &&
      std::memcmp(buf + kOffMagic, kMagic, sizeof kMagic) == 0 &&
      Crypt(FixedKey(), 8, buf + kOffSecret, kSecretSize, false)) {
    const char* name = reinterpret_cast<const char*>(buf + kOffDomain);
    domain_name->assign(name, strnlen(name, kDomainField));
    std::memcpy(secret, buf + kOffSecret, kSecretSize);
    result = 0;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(key, sizeof key);
  return result;
}

int ExportSecret(const std::string& site, const std::string& path, const std::string& password,
                 const std::string& confirmation, Prompter& prompter) {
  if (int m = CheckNewPassword(password, confirmation)) return Refuse(m, prompter);
  HRESULT hr;
  auto s = Load(site, &hr);
  if (Failed(hr)) return MetabaseFailure(hr, prompter);
  std::string file;
  if (!LockSecretFile(s->DomainName, s->secret, password, &file)) return Refuse(kCannotWriteFile, prompter);
  // A file that cannot be made is 1001; one that cannot be written is 1004.
  int error = qv::paths::WriteFileReplacing(path, file, 0600);
  OPENSSL_cleanse(file.data(), file.size());
  // The file copy is wiped before the result is checked; a create error maps to kCannotCreateFile,
  // any other to kCannotWriteFile.
  if (error != 0) return Refuse(qv::paths::IsCreateError(error) ? kCannotCreateFile : kCannotWriteFile, prompter);
  return 0;
}

int ImportSecret(const std::string& site, const std::string& path, const std::string& password,
                 Prompter& prompter) {
  HRESULT hr;
  auto s = Load(site, &hr);
  if (Failed(hr)) return MetabaseFailure(hr, prompter);
  if (HasSecret(*s) && !prompter.Ask(kAskOverrideSecret, MessageText(kAskOverrideSecret))) {
    return kAskOverrideSecret;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refuse(kCannotOpenFile, prompter);
  std::string file(kSecretFileSize, '\0');
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  // A file shorter than 512 bytes fails here; bytes beyond 512 are never read.
  if (in.gcount() != static_cast<std::streamsize>(kSecretFileSize)) return Refuse(kCannotReadFile, prompter);
  std::string domain;
  uint8_t secret[kSecretSize];
  if (UnlockSecretFile(file, password, &domain, secret) != 0) return Refuse(kWrongPassword, prompter);
  int result = 0;
  // Names are compared without case, so "a.example" against "A.Example" passes silently; a real
  // mismatch needs confirmation.
  if (strcasecmp(domain.c_str(), s->DomainName) != 0 && !prompter.Ask(kDomainMismatch, MessageText(kDomainMismatch))) {
    result = kDomainMismatch;
  }
  if (result == 0) result = SaveSecret(site, s.get(), secret, prompter);
  OPENSSL_cleanse(secret, sizeof secret);
  OPENSSL_cleanse(file.data(), file.size());
  return result;
}

int GenerateSecret(const std::string& site, const std::string& path, const std::string& password,
                   const std::string& confirmation, Prompter& prompter) {
  HRESULT hr;
  auto s = Load(site, &hr);
  if (Failed(hr)) return MetabaseFailure(hr, prompter);
  if (HasSecret(*s) && !prompter.Ask(kAskOverrideSecret, MessageText(kAskOverrideSecret))) {
    return kAskOverrideSecret;
  }
  uint8_t secret[kSecretSize];
  // A first byte of 0 reads as "no secret": draw until it is not.
  do {
    if (RAND_bytes(secret, sizeof secret) != 1) return MetabaseFailure(E_OUTOFMEMORY, prompter);
  } while (secret[0] == 0);
  int result = SaveSecret(site, s.get(), secret, prompter);
  OPENSSL_cleanse(secret, sizeof secret);
  if (result) return result;
  // Password checks run inside ExportSecret, after the new secret is saved, so a mismatched or
  // bad-length password also ends in kExportLater with the secret stored.
  if (ExportSecret(site, path, password, confirmation, prompter) != 0) {
    prompter.Show(kExportLater, MessageText(kExportLater));
    return kExportLater;
  }
  return 0;
}

}  // namespace lantra::snapin
