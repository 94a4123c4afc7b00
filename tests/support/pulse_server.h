// A private PulseAudio sound server for one test: its own runtime and state directories and a native-protocol
// socket in a fresh temporary directory, with one null sink ("tw_null") whose monitor is the default source,
// so what is played into the sink is what a client recording "default" hears.
//
//   auto pulse = tw::test::PulseServer::Start();
//   ASSERT_TRUE(pulse.ok()) << pulse.error().message();
//   auto tone = (*pulse)->PlayTone(440);             // a sine tone into the null sink until `tone` goes
//   AgentProcess::Start({.env = (*pulse)->Env()});   // PULSE_SERVER=unix:/tmp/tw-pa-.../native
//
// Start returns once the server answers with its sink. The server (and every tone) is killed and reaped by
// its PID when the object is destroyed, and gets SIGKILL when the thread that started it ends, so start it
// from the test's own thread. Each test may run its own; parallel tests never share one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tw::test {

class PulseServer {
 public:
  static base::Result<std::unique_ptr<PulseServer>> Start();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:/tmp/tw-pa-XXXXXX/native", for PULSE_SERVER.
  std::string server() const { return "unix:" + dir_ + "/native"; }
  // The environment a client of this server needs: PULSE_SERVER (the socket accepts anonymous clients, so
  // no cookie is needed, and nothing else of the client's environment changes).
  std::vector<std::string> Env() const { return {"PULSE_SERVER=" + server()}; }
  static constexpr const char* kSink = "tw_null";

  // Plays a sine tone of `hz` (amplitude 1/8 of full scale, both channels) into the null sink, in real time,
  // until the returned process is destroyed. Returns once FFmpeg has started (the tone follows within
  // moments: wait for what you expect downstream, not for this).
  base::Result<std::unique_ptr<base::Process>> PlayTone(int hz);

 private:
  PulseServer() = default;
  // The server's own: a HOME and runtime directories in the temporary directory, so that it never touches
  // the user's PulseAudio files.
  std::vector<std::string> ServerEnv() const;
  std::string dir_;
  std::unique_ptr<base::Process> proc_;
};

}  // namespace tw::test
