/*
 * Runs mbtool commands in-process and checks the exit codes and the captured text. The first test
 * builds keys and values step by step, so each later check depends on the writes before it. The
 * second test checks argument rejection before any store access.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/metabase/metabase.h"
#include "platform/paths/test_root.h"
#include "tools/mbtool/commands.h"

namespace qv::mbtool {
namespace {

// Registering at static initialisation puts the environment in place before any test runs.
auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new qv::paths::testing::PrivateRootEnvironment("mbtool_test"));

struct Result {
  int code;
  std::string out, err;
};

// Fresh streams for each call, so a Result holds only that command's output.
Result Tool(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Run(args, out, err);
  return {code, out.str(), err.str()};
}

TEST(Mbtool, SetGetEnumWithInheritanceShown) {
  ASSERT_EQ(Tool({"create", "/LM/W3SVC/1/Root/docs"}).code, kExitOk);
  ASSERT_EQ(Tool({"create", "/Schema/Properties/names"}).code, kExitOk);
  // Gives property 0x20000 a name in the store, so later commands resolve it through the names key
  // rather than the built-in table.
  ASSERT_EQ(Tool({"set", "/Schema/Properties/names", "0x20000", "string", "LantraSecured"}).code, kExitOk);
  ASSERT_EQ(Tool({"set", "/LM/W3SVC/1/Root", "LantraSecured", "dword", "1", "--user", "file", "--inherit"}).code,
            kExitOk);
  ASSERT_EQ(Tool({"set", "/LM/W3SVC/1", "SecureBindings", "multisz", ":443:", "10.0.0.1:8443:"}).code, kExitOk);
  ASSERT_EQ(Tool({"set", "/LM/W3SVC/1", "0x20005", "binary", "00ff", "--secure"}).code, kExitOk);

  // The key path is lower case and a.htm does not exist: --partial opens docs, --inherit finds the
  // value set on Root, and the output shows the key as stored.
  Result r = Tool({"get", "/lm/w3svc/1/root/docs/a.htm", "LantraSecured", "--inherit", "--partial"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(r.out, "file,inherit dword:1 (inherited from /LM/W3SVC/1/Root)\n");
  // Without --inherit the value on Root is not seen from docs.
  EXPECT_EQ(Tool({"get", "/LM/W3SVC/1/Root/docs", "LantraSecured"}).code, kExitNotFound);

  r = Tool({"enum", "/LM/W3SVC/1/Root/docs", "--inherit"});
  EXPECT_EQ(r.out, "[/LM/W3SVC/1/Root/docs]\n0x00020000 (LantraSecured) file,inherit dword:1 "
                   "(inherited from /LM/W3SVC/1/Root)\n");
  r = Tool({"get", "/LM/W3SVC/1", "SecureBindings"});
  EXPECT_EQ(r.out, "server multisz:\":443:\",\"10.0.0.1:8443:\"\n");
  // "00ff" stored two bytes, so only that size shows without --show-secret.
  EXPECT_EQ(Tool({"get", "/LM/W3SVC/1", "0x20005"}).out, "server,secure <secret, 2 bytes>\n");
  EXPECT_EQ(Tool({"get", "/LM/W3SVC/1", "0x20005", "--show-secret"}).out, "server,secure binary:00ff\n");

  r = Tool({"keys", "/LM/W3SVC/1"});
  EXPECT_EQ(r.out, "Root\n");
  // Deleting Root also removes docs below it, which leaves /LM/W3SVC/1 with no child keys.
  EXPECT_EQ(Tool({"delete", "/LM/W3SVC/1/Root"}).code, kExitOk);
  EXPECT_EQ(Tool({"keys", "/LM/W3SVC/1"}).out, "");
  EXPECT_EQ(Tool({"delete", "/LM/W3SVC/1", "SecureBindings"}).code, kExitOk);
  EXPECT_EQ(Tool({"get", "/LM/W3SVC/1", "SecureBindings"}).code, kExitNotFound);
}

TEST(Mbtool, BadArgumentsAreUsageErrors) {
  // In order: no command, get without a property, an unknown command, a dword that is not a
  // number, a non-hex binary pair, an unresolvable property name, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"get", "/LM"},
      {"frob", "/LM"},
      {"set", "/LM", "1", "dword", "x"},
      {"set", "/LM", "1", "binary", "0g"},
      {"set", "/LM", "NoSuchName", "dword", "1"},
      {"get", "/LM", "1", "--bogus"},
  };
  for (const auto& args : bad) EXPECT_EQ(Tool(args).code, kExitUsage) << (args.empty() ? "" : args[0]);
  EXPECT_NE(Tool({"--help"}).out.find("Usage: mbtool"), std::string::npos);
}

}  // namespace
}  // namespace qv::mbtool
