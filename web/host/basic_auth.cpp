/*
 * Splits an HTTP Basic credential and checks it through PAM. The password reaches PAM only through
 * Converse, which answers each hidden-input prompt with it and fails the conversation on any
 * visible-input prompt. Decoded text and copies are wiped after use.
 */
#include "web/host/basic_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <vector>

namespace webgated {

bool ParseBasicAuthorization(const std::string& header, std::string* user, std::string* password) {
  if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0) return false;
  std::string b64 = header.substr(6);
  while (!b64.empty() && b64.front() == ' ') b64.erase(0, 1);
  while (!b64.empty() && b64.back() == ' ') b64.pop_back();
  // Padded base64 comes in whole groups of four characters; the 4096-character cap bounds the
  // decode buffer.
  if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 4096) return false;
  std::vector<unsigned char> out(b64.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts each padding character as a decoded zero byte, so one byte is dropped
  // per '=': "YTo=" decodes to 3 bytes, cut to "a:".
  if (b64[b64.size() - 1] == '=') --len;
  if (b64[b64.size() - 2] == '=') --len;
  std::string text(reinterpret_cast<char*>(out.data()), len);
  OPENSSL_cleanse(out.data(), out.size());
  size_t colon = text.find(':');
  bool ok = colon != std::string::npos && colon > 0;
  if (ok) {
    // Bytes from 0x80 up pass, since the test is on the unsigned value.
    for (size_t i = 0; i < colon; ++i) ok = ok && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f;
  }
  if (ok) {
    *user = text.substr(0, colon);
    *password = text.substr(colon + 1);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

namespace {

int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  // calloc leaves every resp null, so the cleanup below frees only what was copied; prompts of
  // other styles are answered with a null resp.
  auto* replies = static_cast<struct pam_response*>(calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
  if (!replies) return PAM_BUF_ERR;
  const auto* password = static_cast<const std::string*>(data);
  for (int i = 0; i < count; ++i) {
    int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF) {
      replies[i].resp = strdup(password->c_str());
      if (!replies[i].resp) style = -1;
    } else if (style == PAM_PROMPT_ECHO_ON) {
      style = -1;  // no second question can be answered over Basic
    }
    if (style == -1) {
      // On failure, every copy made so far, the current one included, is wiped and freed here; on
      // success the replies pass to PAM, which frees them.
      for (int j = 0; j <= i; ++j) {
        if (replies[j].resp) {
          explicit_bzero(replies[j].resp, strlen(replies[j].resp));
          free(replies[j].resp);
        }
      }
      free(replies);
      return PAM_CONV_ERR;
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

bool PamCheckPassword(const std::string& service, const std::string& user, const std::string& password) {
  struct pam_conv conv = {Converse, const_cast<std::string*>(&password)};
  pam_handle_t* pamh = nullptr;
  int rc = pam_start(service.c_str(), user.c_str(), &conv, &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh) pam_end(pamh, rc);
    return false;
  }
  rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // Account checks run only after the password was accepted; pam_end gets the last result either
  // way.
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS;
}

}  // namespace webgated
