// A private PostgreSQL cluster for tests and benchmarks: made with initdb in
// a temporary directory, run by pg_ctl as the unprivileged user "nobody" on
// a free loopback port, stopped when the process that started it ends.
#pragma once

#include <string>

namespace kel::test {

// The directory of initdb and pg_ctl, "" when PostgreSQL is not installed.
std::string PostgresBinDir();

// Starts the cluster once per process; false with a reason.
bool StartPostgres(std::string* why);

// A new empty database on the cluster, and the client's settings of the
// current root pointing at it (credentials file mode 0600, TokenStore
// "postgresql"). Returns the connection string.
std::string UsePostgres();

// True in test programs that run the store's tests on PostgreSQL
// (KEL_TEST_STORE=postgresql).
bool UsingPostgres();

// Runs SQL on the database of the current root's credentials; the rows, one
// a line, columns separated by '|'.
std::string PostgresSql(const std::string& sql);

// A second connection to the current root's database holding a transaction
// that ran `sql` (for example a row lock), until destroyed.
class HeldTransaction {
 public:
  explicit HeldTransaction(const std::string& sql);
  ~HeldTransaction();
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

 private:
  void* conn_ = nullptr;
};

}  // namespace kel::test
