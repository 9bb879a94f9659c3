// logongate-admin: writes the logon module's reserve password.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "logon/challenge/reserve_guard.h"
#include "logon/reserve/reserve_cipher.h"
#include "platform/registry/keystore.h"
#include "platform/registry/registry.h"

namespace {

// Registry path under HKEY_LOCAL_MACHINE that main passes to Key::Create with full access for both
// "set" and "clear"; RestrictKey later works on this same key's file.
constexpr char kKey[] = "SOFTWARE\\Tavrik\\LOGONGATE";

constexpr char kHelp[] =
    "Usage: logongate-admin reserve-password set [--option on|off]\n"
    "       logongate-admin reserve-password clear\n"
    "       logongate-admin reserve-password reset\n"
    "\n"
    "Writes the reserve password of the logon module: the password a user may\n"
    "give when the authentication server cannot be reached and ReserveOption\n"
    "is on. \"set\" reads the password (at most 12 characters) from the\n"
    "terminal without echo, or from standard input; stores it enciphered as\n"
    "ReservePassword under HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavrik\\LOGONGATE and\n"
    "makes that key readable by root only. --option also sets ReserveOption.\n"
    "\"clear\" deletes ReservePassword and sets ReserveOption to \"0\".\n"
    "\n"
    "Wrong entries are counted per machine in /var/lib/tavrik/logongate/\n"
    "reserve-failures (root only): after ReserveFreeTries (3) failures each\n"
    "entry waits ReserveDelay (5) seconds, doubled per further failure up to\n"
    "ReserveMaxDelay (600); ReserveLockout (20) failures lock the reserve\n"
    "password for ReserveLockoutTime (3600) seconds, or until reset when that\n"
    "is 0 (DWORD values under the same key). A right entry clears the count;\n"
    "\"reset\", \"set\" and \"clear\" clear it too.\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Writes through a volatile pointer so the zeroing stores are not dropped as dead writes before
// clear().
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Echo is turned off only when standard input is a terminal whose attributes can be read;
// otherwise the line is read as it comes. False on end of input.
bool ReadSecret(std::string* out) {
  struct termios saved {};
  bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
  if (tty) {
    std::fputs("Reserve password: ", stderr);
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(0, TCSANOW, &quiet);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, *out));
  if (tty) {
    // Restores the saved attributes even when getline failed. The newline is printed because the
    // Enter the user typed was not echoed.
    tcsetattr(0, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  return ok;
}

// The key's file: its owner may read and write it, nobody else. Writes keep
// a key file's mode, so this holds for every later write.
bool RestrictKey(qv::reg::HKEY key) {
  // The key's values live in one file in the key's directory, so restricting that file restricts
  // every value under the key.
  std::string file = key->dir + "/" + qv::reg::store::kValueFile;
  // The 0600 mode only takes effect when the file is created, and is masked by umask, so fchmod
  // below also narrows a file that already exists. There is no O_TRUNC, so stored values are kept.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

bool SetOption(qv::reg::HKEY key, const char* value) {
  // A length of 2 covers the single character and its NUL; the only values passed are "1" and "0".
  return qv::reg::SetValue(key, "ReserveOption", qv::reg::REG_SZ, value, 2) ==
         qv::reg::ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc < 3 || std::strcmp(argv[1], "reserve-password") != 0) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  std::string command = argv[2];
  const char* option = nullptr;
  // --option is recognised only as the third and fourth arguments of exactly five. Any value but
  // on/off becomes "", which the check below turns into exit status 2.
  if (argc == 5 && std::strcmp(argv[3], "--option") == 0) {
    option = std::strcmp(argv[4], "on") == 0 ? "1" : std::strcmp(argv[4], "off") == 0 ? "0" : "";
  }
  // "reset" takes no further arguments; with extras it fails the next check as a usage error.
  if (command == "reset" && argc == 3) {
    if (qv::logon::ClearReserveFailures()) return 0;
    std::fputs("logongate-admin: cannot clear the count of wrong entries\n", stderr);
    return 1;
  }
  // Accepts "set" or "clear" alone, or with a valid --option. For example, argc 4 leaves option
  // null and exits with 2.
  if ((command != "set" && command != "clear") || (argc != 3 && option == nullptr) ||
      (option != nullptr && *option == '\0')) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  qv::reg::Key key;
  if (key.Create(qv::reg::HKEY_LOCAL_MACHINE, kKey, qv::reg::KEY_ALL_ACCESS) !=
      qv::reg::ERROR_SUCCESS) {
    std::fputs("logongate-admin: cannot open the LOGONGATE key\n", stderr);
    return 1;
  }
  if (command == "clear") {
    // The result of the delete is ignored, so "clear" succeeds when no password was stored; the
    // exit status comes from SetOption alone.
    qv::reg::DeleteValue(key.get(), "ReservePassword");
    qv::logon::ClearReserveFailures();
    return SetOption(key.get(), "0") ? 0 : 1;
  }
  std::string password;
  // A rejected entry may still hold typed secret bytes, for example a 20-character line, so it is
  // wiped before the error.
  if (!ReadSecret(&password) || password.empty() || password.size() > 12) {
    Wipe(password);
    std::fputs("logongate-admin: the password must have 1 to 12 characters\n", stderr);
    return 1;
  }
  uint8_t stored[qv::reserve::kStoredSize];
  bool sealed = qv::reserve::SealPassword(password.c_str(), true, stored);
  // The plain password is wiped whether or not sealing worked; only the enciphered bytes are used
  // after this.
  Wipe(password);
  // Root-only before the secret is written.
  if (!sealed || !RestrictKey(key.get()) ||
      qv::reg::SetValue(key.get(), "ReservePassword", qv::reg::REG_BINARY, stored,
                        sizeof stored) != qv::reg::ERROR_SUCCESS ||
      (option != nullptr && !SetOption(key.get(), option))) {
    std::fputs("logongate-admin: cannot write the reserve password\n", stderr);
    return 1;
  }
  std::memset(stored, 0, sizeof stored);
  // Runs only after the new value and any option were written, so a failed "set" leaves the
  // existing count in place.
  qv::logon::ClearReserveFailures();  // the old password's count
  return 0;
}
