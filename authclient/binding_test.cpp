/*
 * Tests the run-time binding in three ways. ClientAddressFromText is fed a table of texts, with
 * null, partial, over-long, leading-zero and IPv6 forms all reading as 0. The real library built
 * into the build directory is loaded, and a deliberately incomplete library is refused. A fake
 * lookup, with no loading, checks that FillClientApi refuses a table missing any single entry and
 * clears it.
 */
#include "authclient/binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kel {
namespace {

// Libraries are taken from QV_BUILD_DIR/lib/ when that variable is set, and otherwise from lib/
// relative to the working directory.
std::string LibDir() {
  const char* build = std::getenv("QV_BUILD_DIR");
  return build ? std::string(build) + "/lib/" : std::string("lib/");
}

TEST(Binding, ClientAddressesAreReadStrictly) {
  struct Case {
    const char* text;
    uint32_t address;
  } cases[] = {
      {"192.0.2.7", 0xC0000207},  {"::ffff:10.0.0.1", 0x0A000001}, {"0.0.0.0", 0},  {"255.255.255.255", 0xFFFFFFFF},
      {nullptr, 0},               {"", 0},                          {"1.2.3", 0},    {"1.2.3.4.5", 0},
      {"256.1.1.1", 0},           {"01.2.3.4", 0},                  {"1.2.3.4 ", 0}, {"2001:db8::1", 0},
      {"1..3.4", 0},              {"1.2.3.1234", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddressFromText(c.text), c.address) << (c.text ? c.text : "null");
}

TEST(Binding, BindsTheRealLibraryAndRefusesAnIncompleteOne) {
  ClientBinding b;
  ASSERT_EQ(BindClient((LibDir() + "libauthclient.so").c_str(), &b), QV_OK);
  EXPECT_NE(b.library, nullptr);
  ASSERT_NE(b.api.KelInitialize, nullptr);
  EXPECT_EQ(b.api.KelInitialize(), 1);
  UnbindClient(&b);
  EXPECT_EQ(b.library, nullptr);

  // The failed bind leaves the binding cleared, so the library pointer stays null.
  EXPECT_EQ(BindClient((LibDir() + "libauthclient_incomplete.so").c_str(), &b), QVS_AM_AUTHCLIENT_FAILED);
  EXPECT_EQ(b.library, nullptr);
  EXPECT_EQ(BindClient((LibDir() + "libnothing-here.so").c_str(), &b), QVS_AM_AUTHCLIENT_FAILED);
  EXPECT_EQ(BindClient(nullptr, &b), QVS_AM_AUTHCLIENT_FAILED);
}

// A lookup that knows every entry but one.
struct Missing {
  const char* name;
};
// Answers a non-null dummy address for every name except the one in the context. The context name
// "" matches no entry, so the whole table is filled.
void* LookupAllBut(void* context, const char* name) {
  static int dummy;
  return std::strcmp(name, static_cast<Missing*>(context)->name) == 0 ? nullptr : &dummy;
}

// Removes each entry in turn: every single missing name must fail the fill and leave the table
// cleared, with QV_Init null as the sample.
TEST(Binding, EveryOneOfTheEntriesIsRequired) {
  for (size_t i = 0; i < kClientEntryCount; ++i) {
    Missing m{ClientEntryNames()[i]};
    ClientApi api;
    EXPECT_FALSE(FillClientApi(LookupAllBut, &m, &api)) << m.name;
    EXPECT_EQ(api.QV_Init, nullptr);
  }
  Missing none{""};
  ClientApi api;
  EXPECT_TRUE(FillClientApi(LookupAllBut, &none, &api));
  EXPECT_NE(api.KelCloseAuth, nullptr);
}

}  // namespace
}  // namespace kel
