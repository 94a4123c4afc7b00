// A private PostgreSQL 15 server for one test process: initdb in a fresh temporary directory, run as an
// unprivileged user (nobody when the tests run as root), listening only on a Unix socket in that
// directory, with password authentication. Stopped by its PID when the process ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tw::pgtest {

class PostgresServer {
 public:
  // The process's server, started on first use; error() says why when it could not be.
  static PostgresServer& Shared();

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  const std::string& error() const { return error_; }
  // The password of the server's one user, and a file holding it.
  const std::string& password() const { return password_; }
  std::string passwordFile() const { return dir_ + "/password"; }

  // A new, empty database; answers its URL (without the password), or "" with error() set.
  std::string NewDatabase();
  // Runs fixed SQL on a database of this server; answers libpq's error text, "" when it worked. With first,
  // the first column of the first row goes there ("" when there is none).
  std::string Exec(const std::string& url, const std::string& sql, std::string* first = nullptr);

  // Stops the server (fast shutdown) and starts it again on the same data; true when it is up.
  void Stop();
  bool Start();

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
  bool waitExit(pid_t pid, int seconds);

  std::string dir_;
  std::string password_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool drop_ = false;  // run the server as uid_/gid_
  pid_t pid_ = -1;
  int databases_ = 0;
};

}  // namespace tw::pgtest
