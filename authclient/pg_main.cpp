// Puts the store of every test root on a private PostgreSQL cluster, or skips
// every test when PostgreSQL is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "authclient/pg_fixture.h"

namespace {

[[maybe_unused]] const bool g_postgres = setenv("KEL_TEST_STORE", "postgresql", 1) == 0;

class Postgres : public ::testing::Environment {
 public:
  void SetUp() override {
    if (kel::test::PostgresBinDir().empty()) GTEST_SKIP() << "PostgreSQL is not installed (package postgresql)";
    std::string why;
    if (!kel::test::StartPostgres(&why)) FAIL() << why;
  }
};

[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new Postgres);

}  // namespace
