/*
 * Runs a throwaway PostgreSQL server for tests and hands out databases on it. The constructor
 * makes a temporary directory, writes a random password there, runs initdb and then calls Start,
 * which forks the server and polls until it answers. A step that fails leaves its reason in error_
 * and ends the sequence, and NewDatabase then answers "". Stop and Start can be repeated on the
 * same data directory; the destructor stops the server before it deletes that directory.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace tw::pgtest {

namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kUser = "portal";

// Keeps error messages short: of a 1000-byte log the last 600 bytes come back, from offset 400. A
// file that cannot be read gives "".
std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  return s.size() > 600 ? s.substr(s.size() - 600) : s;
}

}  // namespace

// The static is built on the first call and destroyed at normal process exit, which stops the
// server and removes its directory.
PostgresServer& PostgresServer::Shared() {
  static PostgresServer server;
  return server;
}

// Does not throw for a failed step: it sets error_ and returns early with pid_ still -1, so
// callers must look at error() first.
PostgresServer::PostgresServer() {
  if (!std::filesystem::exists(std::string(kBin) + "/initdb")) {
    error_ = std::string("no PostgreSQL 15 binaries in ") + kBin;
    return;
  }
  char tmpl[] = "/tmp/tw-pg-XXXXXX";  // short: the socket's path must fit in sun_path
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp failed";
    return;
  }
  // Set as soon as the directory exists, so that the destructor removes it after any of the early
  // returns below.
  dir_ = tmpl;
  if (::geteuid() == 0) {
    // PostgreSQL refuses to run as root.
    const passwd* pw = ::getpwnam("nobody");
    if (!pw) {
      error_ = "running as root and there is no user nobody to run PostgreSQL as";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    drop_ = true;
    // initdb and the server run as this user and must be able to write here, so the directory
    // changes hands before either starts.
    if (::chown(dir_.c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand " + dir_ + " to nobody";
      return;
    }
  }
  ::chmod(dir_.c_str(), 0700);
  std::random_device rd;
  for (int i = 0; i < 24; ++i) password_ += static_cast<char>('a' + rd() % 26);
  {
    // The temporary stream is closed at the end of this statement, so the password is on disk
    // before initdb reads it through --pwfile.
    std::ofstream(passwordFile()) << password_ << "\n";
    ::chmod(passwordFile().c_str(), 0600);
    if (drop_ && ::chown(passwordFile().c_str(), uid_, gid_) != 0) {
      error_ = "cannot hand the password file to nobody";
      return;
    }
  }
  pid_t init = spawn({std::string(kBin) + "/initdb", "-D", dir_ + "/data", "-U", kUser, "--auth=scram-sha-256",
                      "--pwfile=" + passwordFile(), "--no-sync", "-E", "UTF8", "--locale=C"},
                     dir_ + "/initdb.log");
  // initdb has to end with exit code 0 within 120 s; its output went to initdb.log, whose tail
  // explains a failure.
  if (init < 0 || !waitExit(init, 120)) {
    error_ = "initdb failed: " + tail(dir_ + "/initdb.log");
    return;
  }
  Start();
}

PostgresServer::~PostgresServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Forks and runs argv[0], a full path since execv does not search PATH, with its output appended
// to log. The parent gets the pid, or -1 when fork failed. A child that cannot get as far as the
// program exits with 126 or 127, which waitExit or Start's polling then notices.
pid_t PostgresServer::spawn(const std::vector<std::string>& argv, const std::string& log) {
  // Everything the child needs is made before fork: the child of a threaded process only makes system calls.
  std::vector<char*> args;
  // These pointers lead into argv's strings, which outlive the exec because the caller holds them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Groups go first and the uid last: once setuid has given up root, the process may no longer
  // change its groups.
  if (drop_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
  // The server goes with the test process, even one that crashed (set after the uid change, which clears it).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::chdir(dir_.c_str()) != 0) ::_exit(126);
  // O_APPEND keeps the log of an earlier run when the server is started again. O_CLOEXEC closes
  // this descriptor at exec, while the copies on 1 and 2 stay open.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

// True just for a normal exit with code 0; death by a signal, another code or a waitpid error
// gives false. Past the deadline the child is killed and reaped, so no zombie is left.
bool PostgresServer::waitExit(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Does nothing when a server is already recorded in pid_. Otherwise it returns true once the
// server accepts connections, and false with error_ set when it exits early or stays silent for 60
// s.
bool PostgresServer::Start() {
  if (pid_ > 0) return true;
  // -k puts the socket in the private directory and the empty listen_addresses turns TCP off.
  // fsync=off trades crash durability for speed, which suits data that is deleted afterwards.
  pid_ = spawn({std::string(kBin) + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-c", "listen_addresses=", "-c",
                "fsync=off", "-c", "max_connections=40", "-c", "shared_buffers=16MB"},
               dir_ + "/server.log");
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  const std::string conninfo = "host=" + dir_ + " user=" + kUser + " dbname=postgres";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // PQping needs no password: it reports whether the server accepts connections, not whether
    // this login would succeed.
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped here, so its pid may be reused; forgetting it keeps Stop from
      // signalling a stranger.
      pid_ = -1;
      error_ = "postgres exited: " + tail(dir_ + "/server.log");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "postgres did not answer within 60 s: " + tail(dir_ + "/server.log");
  Stop();
  return false;
}

void PostgresServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);  // fast shutdown: open connections are ended
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitpid answers 0 while the server still runs. After 30 s it is killed, and then reaped by the
  // blocking call.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// Opens a connection of its own for each call. When sql holds several statements, the result
// examined is that of the last one run. If the connection fails, *first is left as it was.
std::string PostgresServer::Exec(const std::string& url, const std::string& sql, std::string* first) {
  const char* keys[] = {"dbname", "password", nullptr};
  const char* values[] = {url.c_str(), password_.c_str(), nullptr};
  // The final 1 makes libpq expand dbname as a connection URL. The password comes after it in the
  // list and is added to what the URL says, so URLs can be passed around without it.
  PGconn* c = PQconnectdbParams(keys, values, 1);
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQerrorMessage(c);
    if (first) *first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
    PQclear(r);
  }
  // Needed after a failed connection too, since the PGconn is allocated either way; err already
  // holds its own copy of the message.
  PQfinish(c);
  return err;
}

std::string PostgresServer::NewDatabase() {
  if (!error_.empty()) return "";
  // Names run t1, t2 and so on, so they need no quoting in the SQL. The number is used up even if
  // the creation fails.
  const std::string name = "t" + std::to_string(++databases_);
  const std::string server = "postgresql:///postgres?host=" + dir_ + "&user=" + kUser;
  std::string err = Exec(server, "CREATE DATABASE " + name);
  if (!err.empty()) {
    error_ = "CREATE DATABASE failed: " + err;
    return "";
  }
  return "postgresql:///" + name + "?host=" + dir_ + "&user=" + kUser;
}

}  // namespace tw::pgtest
