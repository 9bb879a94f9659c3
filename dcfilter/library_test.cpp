// libdcfilter.so as the logon package loads it: the runtime starts at load,
// and a failed start refuses every challenged logon.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "dcfilter/subauth.h"
#include "dcfilter/testing/workstation_fixture.h"

namespace qv::dcfilter {
namespace {

using Entry = NTSTATUS (*)(NETLOGON_LOGON_INFO_CLASS, void*, uint32_t, void*, uint32_t*, uint32_t*,
                           uint8_t*, LARGE_INTEGER*, LARGE_INTEGER*);

class LibraryTest : public testing::WorkstationTest {};

TEST_F(LibraryTest, AFailedStartAtLoadRefusesChallengedLogons) {
  // No controller certificate in this root: the runtime cannot start.
  SetDword(kSettingsKey, "Enabled", 2);
  // Kept loaded, as the logon package keeps it: its runtime state stays reachable.
  void* lib = dlopen(DCFILTER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto filter = reinterpret_cast<Entry>(dlsym(lib, "Msv1_0SubAuthenticationFilter"));
  auto routine = reinterpret_cast<Entry>(dlsym(lib, "Msv1_0SubAuthenticationRoutine"));
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(routine, nullptr);
  const auto startup = Events();
  ASSERT_FALSE(startup.empty());
  EXPECT_EQ(startup.back()["severity"], "error");  // the start-up status, logged at load

  std::vector<uint16_t> user = {'a', 'l', 'i', 'c', 'e'}, ws = {'W', 'S', '7'};
  NETLOGON_NETWORK_INFO info{};
  info.Identity.UserName = {10, 10, user.data()};
  info.Identity.Workstation = {6, 6, ws.data()};
  uint32_t which = 9, flags = 9;
  uint8_t authoritative = 0;
  LARGE_INTEGER logoff = 0, kickoff = 0;
  EXPECT_EQ(filter(NetlogonNetworkInformation, &info, 0, nullptr, &which, &flags, &authoritative,
                   &logoff, &kickoff),
            STATUS_LOGON_FAILURE);
  EXPECT_EQ(authoritative, 1);
  const auto after = Events();
  ASSERT_EQ(after.size(), startup.size() + 2);  // the policy's decision, the start-up status
  EXPECT_EQ(after.back()["code"], startup.back()["code"]);

  // The routine touches nothing.
  which = 9;
  EXPECT_EQ(routine(NetlogonNetworkInformation, &info, 0, nullptr, &which, nullptr, nullptr,
                    nullptr, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(which, 9u);
  dlclose(lib);
}

}  // namespace
}  // namespace qv::dcfilter
