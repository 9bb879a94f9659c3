/*
 * Runs one throwaway PostgreSQL cluster per test process and hands each caller a fresh database on
 * it. StartPostgres makes a temporary directory owned by "nobody", runs initdb and pg_ctl there
 * through RunAsNobody, and records the owning pid, directory and port in the global g_cluster,
 * whose destructor stops the cluster only in that same process. UsePostgres creates a uniquely
 * named database and writes its connection string into the current root's tokenstore.conf.
 * PostgresSql and HeldTransaction read that file back to open their own connections, so
 * UsePostgres must run before either of them.
 */
#include "authclient/pg_fixture.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "authclient/testsupport.h"
#include "platform/paths/paths.h"

namespace kel::test {
namespace {

// The owning pid lets Stop act only in the process that started the cluster, so a forked child
// that exits and destroys its copy of the global leaves the parent's cluster running.
struct Cluster {
  pid_t owner = 0;
  std::string dir;
  int port = 0;
  ~Cluster() { Stop(); }
  void Stop();
};

Cluster g_cluster;
// Counts the databases this process has made; together with the pid it keeps every database name
// unique.
int g_databases = 0;

// Runs a PostgreSQL program as "nobody"; true when it exits with 0.
bool RunAsNobody(const std::vector<std::string>& args) {
  struct passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  // In the child: supplementary groups go first, then the group, then the user, because once the
  // uid is dropped the process may no longer change its groups. Exit status 126 means the
  // privileges could not be dropped, 127 that execv failed.
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) _exit(126);
    if (::chdir("/") != 0) _exit(126);
    // Standard input and output go to /dev/null; standard error stays open, so the program's error
    // messages still show.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  // Waits again when a signal interrupts waitpid, so a stray signal is not taken for the program's
  // failure.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void Cluster::Stop() {
  // Only the starting process with a live directory stops the cluster. Immediate mode does not
  // wait for clients, and the whole directory, data and log included, is removed afterwards.
  if (owner != ::getpid() || dir.empty()) return;
  RunAsNobody({PostgresBinDir() + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  dir.clear();
}

std::string Conninfo(const std::string& db) {
  // The user name matches initdb's -U, and trust authentication means no password is needed on the
  // loopback address.
  return "host=127.0.0.1 port=" + std::to_string(g_cluster.port) + " user=tavrik dbname=" + db;
}

// Every failure is recorded as a test failure instead of being returned. The rows come back with
// their columns joined by '|' and one row a line; the result is "" for a command without rows or
// on any error.
std::string Query(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << "PostgreSQL: " << PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
    for (int i = 0; st == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
      for (int j = 0; j < PQnfields(r); ++j) out += std::string(j ? "|" : "") + PQgetvalue(r, i, j);
      out += "\n";
    }
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

}  // namespace

std::string PostgresBinDir() {
  glob_t g{};
  std::string dir;
  // With several installed versions, the last path in glob's sorted order is chosen.
  if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    dir = g.gl_pathv[g.gl_pathc - 1];
    // Cuts off "/pg_ctl", leaving the bin directory.
    dir.resize(dir.rfind('/'));
  }
  ::globfree(&g);
  return dir;
}

bool StartPostgres(std::string* why) {
  // A second call in the same process finds the cluster already running. A forked child sees
  // another pid and would start a cluster of its own.
  if (g_cluster.owner == ::getpid() && !g_cluster.dir.empty()) return true;
  const std::string bin = PostgresBinDir();
  if (bin.empty()) {
    *why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/pg_ctl)";
    return false;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "kelpgXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    *why = "mkdtemp";
    return false;
  }
  struct passwd* pw = ::getpwnam("nobody");
  // initdb runs as "nobody" and must be able to write inside the directory.
  if (!pw || ::chown(tmpl.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    *why = "cannot give " + tmpl + " to nobody";
    return false;
  }
  g_cluster.owner = ::getpid();
  g_cluster.dir = tmpl;
  // The port is chosen before initdb and is used by both the server options and Conninfo.
  g_cluster.port = FreeLoopbackPort(SOCK_STREAM);
  const std::string data = tmpl + "/data";
  // Makes a cluster whose superuser is "tavrik", with trust authentication and the C locale;
  // --no-sync skips the disk flush.
  if (!RunAsNobody({bin + "/initdb", "-D", data, "-A", "trust", "-U", "tavrik", "-E", "UTF8", "--locale=C",
                    "--no-sync", "--no-instructions"})) {
    *why = "initdb failed";
    return false;
  }
  // -k puts the Unix socket in the private directory, the server listens on loopback only, fsync
  // is off, and max_connections is raised to 200.
  const std::string options = "-p " + std::to_string(g_cluster.port) + " -k " + tmpl +
                              " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200";
  // -w makes pg_ctl wait up to 60 seconds for the server to accept connections, so the cluster is
  // usable once this returns true.
  if (!RunAsNobody({bin + "/pg_ctl", "-D", data, "-o", options, "-l", tmpl + "/log", "-w", "-t", "60", "start"})) {
    *why = "pg_ctl start failed (see " + tmpl + "/log)";
    return false;
  }
  return true;
}

bool UsingPostgres() {
  const char* v = std::getenv("KEL_TEST_STORE");
  return v && std::string(v) == "postgresql";
}

std::string UsePostgres() {
  std::string why;
  if (!StartPostgres(&why)) {
    ADD_FAILURE() << why;
    return "";
  }
  // For example, process 4321 making its third database gets "kel_4321_3".
  const std::string db = "kel_" + std::to_string(::getpid()) + "_" + std::to_string(++g_databases);
  // The database is created from the "postgres" database, which initdb always makes.
  Query(Conninfo("postgres"), "CREATE DATABASE " + db);
  const std::string conninfo = Conninfo(db);
  qv::paths::MakeDirs(qv::paths::EtcDir(), 0755);
  // Mode 0600 keeps the file readable by its owner alone, which the store requires before it reads
  // a connection string from it.
  if (qv::paths::WriteFileReplacing(qv::paths::EtcDir() + "/tokenstore.conf",
                                    "# the token store's database\n" + conninfo + "\n", 0600) != 0)
    ADD_FAILURE() << "cannot write the credentials";
  SetClientString("TokenStore", "postgresql");
  return conninfo;
}

namespace {

// Takes the last line that is neither empty nor a comment, so a later line overrides an earlier
// one.
std::string RootConninfo() {
  std::ifstream in(qv::paths::EtcDir() + "/tokenstore.conf");
  std::string line, conninfo;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') conninfo = line;
  return conninfo;
}

}  // namespace

std::string PostgresSql(const std::string& sql) { return Query(RootConninfo(), sql); }

// The connection stays open with the transaction still uncommitted, so any lock that `sql` took
// lasts until the destructor. A failed statement is recorded as a test failure.
HeldTransaction::HeldTransaction(const std::string& sql) {
  PGconn* c = PQconnectdb(RootConninfo().c_str());
  conn_ = c;
  for (const std::string& s : {std::string("BEGIN"), sql}) {
    PGresult* r = PQexec(c, s.c_str());
    auto st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ADD_FAILURE() << s << ": " << PQerrorMessage(c);
    PQclear(r);
  }
}

// The rollback releases whatever the transaction held before the connection is closed.
HeldTransaction::~HeldTransaction() {
  PQclear(PQexec(static_cast<PGconn*>(conn_), "ROLLBACK"));
  PQfinish(static_cast<PGconn*>(conn_));
}

}  // namespace kel::test
