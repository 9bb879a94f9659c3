// Shared by the accounts sources: the settings and the name mapping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/accounts/accounts.h"

namespace qv::accounts::internal {

struct Settings {
  std::string computer;   // this computer's name
  std::string domain;     // this machine's domain
  std::string dnsDomain;  // its DNS name, may be empty
  uint32_t idMin = 0, idMax = 0;
  bool isDomainController = false;
};

// Reads the settings; false when neither the computer name nor the domain
// can be worked out.
bool ReadSettings(Settings* settings);

// Reads a REG_SZ value of a key below HKEY_LOCAL_MACHINE; empty when absent.
std::string ReadText(const std::string& key, const char* value);

// Works out the domain part of an account that the source names `nssName`
// with id `id`.
void Classify(const Settings& s, const std::string& nssName, uint32_t id, Account* account);

std::string Upper(std::string s);

// `wbinfo -g` output: lines "DOMAIN\group", or bare names for `ownDomain`.
// Adds the names of the groups of `domain` (compared without case).
void ParseWinbindGroups(const std::string& text, const std::string& domain, const std::string& ownDomain,
                        std::vector<GroupEntry>* groups);
// ldapsearch's LDIF (-LLL, unwrapped) for cn, description and groupType:
// one group per entry with a cn; kind global unless groupType marks a
// domain-local or built-in group. Base64 values ("cn:: ...", written for
// names outside plain ASCII) are decoded; one that is not valid base64 or
// decodes to a control character is skipped.
void ParseLdapGroups(const std::string& text, std::vector<GroupEntry>* groups);
std::string Lower(std::string s);

}  // namespace qv::accounts::internal
