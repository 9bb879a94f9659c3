/*
 * Derives a 256-bit AES key from shared material with HKDF-SHA256 and seals or opens named values
 * with AES-256-GCM. SealValue writes the version, a fresh random nonce, the ciphertext and the tag
 * into one buffer. OpenValue checks the version and length and feeds the same name as associated
 * data. It hands back the plaintext only after the tag verifies. A key must be derived before
 * either call, and SealKey cleanses its bytes when destroyed.
 */
#include "web/handle_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace lantra {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// The HKDF info string; a different string gives an unrelated key from the same material.
constexpr char kInfo[] = "webgated shared handle seal 1";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

void Clear(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

}  // namespace

SealKey::~SealKey() { OPENSSL_cleanse(key, sizeof key); }

bool DeriveSealKey(std::string_view material, SealKey* out) {
  // Material under 32 bytes is refused before OpenSSL is called.
  if (material.size() < 32) return false;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  size_t length = sizeof out->key;
  // Only the digest, key and info are set, and the derive must return exactly 32 bytes.
  bool ok =
      pctx && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(pctx, EVP_sha256()) > 0 &&
      EVP_PKEY_CTX_set1_hkdf_key(pctx, reinterpret_cast<const unsigned char*>(material.data()),
                                 static_cast<int>(material.size())) > 0 &&
      EVP_PKEY_CTX_add1_hkdf_info(pctx, reinterpret_cast<const unsigned char*>(kInfo),
                                  sizeof kInfo - 1) > 0 &&
      EVP_PKEY_derive(pctx, out->key, &length) > 0 && length == sizeof out->key;
  EVP_PKEY_CTX_free(pctx);
  // A failed derive is cleansed rather than left as a partial key.
  if (!ok) OPENSSL_cleanse(out->key, sizeof out->key);
  return ok;
}

bool SealValue(const SealKey& key, std::string_view name, std::string_view plain,
               std::string* sealed) {
  // For a 15-byte value the buffer is 1 + 12 + 15 + 16 = 44 bytes.
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  // The first update, with a null output, passes the name as associated data, so the name is
  // authenticated but not stored. The nonce is random on every call, so sealing the same value
  // twice gives different bytes.
  bool ok =
      ctx && RAND_bytes(p + 1, kNonce) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key, p + 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), p + 1 + kNonce, &n,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), p + 1 + kNonce + n, &last) == 1 &&
      static_cast<size_t>(n + last) == plain.size() &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, p + 1 + kNonce + plain.size()) ==
          1;
  // On failure `sealed` keeps its earlier contents.
  if (!ok) return false;
  *sealed = std::move(out);
  return true;
}

bool OpenValue(const SealKey& key, std::string_view name, std::string_view sealed,
               std::string* plain) {
  Clear(plain);
  // 29 bytes is the shortest sealed value and holds an empty plaintext.
  if (sealed.size() < 1 + kNonce + kTag || static_cast<uint8_t>(sealed[0]) != kVersion)
    return false;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t length = sealed.size() - 1 - kNonce - kTag;
  std::string out(length, '\0');
  unsigned char tag[kTag];
  // The tag is the last 16 bytes and is handed to OpenSSL before the final call, which verifies
  // it.
  std::copy(p + 1 + kNonce + length, p + sealed.size(), tag);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, last = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.key, p + 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, p + 1 + kNonce,
                        static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) == 1;
  // Bytes decrypted before the tag check failed are cleansed, so nothing unverified reaches
  // `plain`.
  if (!ok) {
    Clear(&out);
    return false;
  }
  *plain = std::move(out);
  return true;
}

}  // namespace lantra
