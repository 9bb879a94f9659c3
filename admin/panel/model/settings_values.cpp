/*
 * Reads and writes single registry values under HKEY_LOCAL_MACHINE for the pages. Each call opens
 * the named key on its own, with read access for reads and full access for writes, then reads or
 * writes one value. Any failed open or query reads as zero or empty, and any failed write returns
 * false.
 */
#include "admin/panel/model/settings_values.h"

#include "admin/registrations/reg_values.h"
#include "platform/registry/on_off.h"
#include "platform/registry/registry.h"

namespace qv::panel {
namespace {

bool OpenForWrite(const char* key, reg::Key* k) {
  return k->Open(reg::HKEY_LOCAL_MACHINE, key, reg::KEY_ALL_ACCESS) == reg::ERROR_SUCCESS;
}

bool OpenForRead(const char* key, reg::Key* k) {
  return k->Open(reg::HKEY_LOCAL_MACHINE, key, reg::KEY_READ) == reg::ERROR_SUCCESS;
}

}  // namespace

uint32_t ReadDword(const char* key, const char* name) {
  reg::Key k;
  uint32_t value = 0;
  uint32_t size = sizeof value;
  // A failed open, a missing value, or a value whose size is not 4 bytes all read as 0. So 0
  // cannot be told from absence; ValueExists can.
  if (!OpenForRead(key, &k) || reg::QueryValue(k.get(), name, nullptr, &value, &size) != reg::ERROR_SUCCESS ||
      size != sizeof value) {
    return 0;
  }
  return value;
}

std::string ReadText(const char* key, const char* name, size_t limit) {
  reg::Key k;
  std::string value;
  if (!OpenForRead(key, &k) || !admin::ReadBoundedString(k.get(), name, limit, &value)) return "";
  return value;
}

bool ReadOnOff(const char* key, const char* name) { return reg::QueryOnOff(key, name); }

bool ValueExists(const char* key, const char* name) {
  reg::Key k;
  uint32_t size = 0;
  // Null data asks only for the size, so the value's contents are never read.
  return OpenForRead(key, &k) && reg::QueryValue(k.get(), name, nullptr, nullptr, &size) == reg::ERROR_SUCCESS;
}

bool WriteDword(const char* key, const char* name, uint32_t value) {
  reg::Key k;
  return OpenForWrite(key, &k) &&
         reg::SetValue(k.get(), name, reg::REG_DWORD, &value, sizeof value) == reg::ERROR_SUCCESS;
}

bool WriteText(const char* key, const char* name, const std::string& value) {
  reg::Key k;
  return OpenForWrite(key, &k) && admin::WriteString(k.get(), name, value);
}

bool WriteOnOff(const char* key, const char* name, bool on) {
  reg::Key k;
  // The size 2 counts the one-character text plus its terminator.
  return OpenForWrite(key, &k) && reg::SetValue(k.get(), name, reg::REG_SZ, on ? "1" : "0", 2) == reg::ERROR_SUCCESS;
}

bool WriteSecret(const char* key, const char* name, const void* data, uint32_t size) {
  reg::Key k;
  // The key is marked private before the data goes in. If marking fails, nothing is written.
  return OpenForWrite(key, &k) && reg::MarkKeyPrivate(k.get()) == reg::ERROR_SUCCESS &&
         reg::SetValue(k.get(), name, reg::REG_BINARY, data, size) == reg::ERROR_SUCCESS;
}

bool DeleteValue(const char* key, const char* name) {
  reg::Key k;
  if (!OpenForWrite(key, &k)) return false;
  reg::LSTATUS s = reg::DeleteValue(k.get(), name);
  // A value that is already absent counts as deleted, so deleting twice succeeds.
  return s == reg::ERROR_SUCCESS || s == reg::ERROR_FILE_NOT_FOUND;
}

}  // namespace qv::panel
