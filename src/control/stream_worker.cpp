#include "control/stream_worker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/control_type.h"
#include "base/chan.h"
#include "base/io.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/pipe.h"
#include "base/process.h"
#include "rendezvous/strict_json.h"

namespace tw::control {

namespace {

using base::Error;

bool absolutePath(const std::string& p) { return !p.empty() && p[0] == '/'; }

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The exit status of the agent as the supervisor reports it: "exit status 1", "signal: killed".
Error exitError(const base::ExitStatus& st) { return st.Success() ? Error() : Error(st.Text()); }

}  // namespace

bool validStreamSelection(std::string_view message) {
  if (message.size() > kMaxSelectionMessage) return false;
  std::string type;
  int64_t version = 0;
  rendezvous::StrictRecord record;
  record.String("type", &type).Int("version", &version);
  if (rendezvous::DecodeStrictJSON(message, record)) return false;
  return agent::parseControlType(type) == agent::ControlType::kStream && version == 1;
}

bool validViewerMessage(std::string_view message) {
  if (message.size() > kMaxViewerMessage) return false;
  if (message.find_first_of("\r\n") != std::string_view::npos) return false;
  size_t i = 0;
  while (i < message.size() && jsonSpace(message[i])) ++i;
  if (i == message.size() || message[i] != '{') return false;
  return base::ValidJSON(message);
}

bool validWorkerLine(std::string_view line) { return !line.empty() && line[0] == '{' && base::ValidJSON(line); }

Error ServeStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                        const std::string& config) {
  return serveStreamWorker(parent, peer, executable, config, false);
}

Error ServeLocalStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                             const std::string& config) {
  return serveStreamWorker(parent, peer, executable, config, true);
}

Error serveStreamWorker(const base::Ctx& parent, StreamWorkerPeer& peer, const std::string& executable,
                        const std::string& config, bool localMedia) {
  if (!absolutePath(executable) || !absolutePath(config)) return kErrWorkerPaths;

  base::Ctx session = base::WithCancel(parent);
  // Runs last, after every task below has been joined.
  struct Release {
    StreamWorkerPeer& peer;
    base::Ctx session;
    ~Release() {
      peer.Close();
      session->Cancel();
    }
  } release{peer, session};

  {
    base::Ctx selecting = base::WithTimeout(session, kSelectionWait);
    auto first = peer.Receive(selecting);
    selecting->Cancel();
    if (!first.ok()) return first.error();
    // Consumed here: the agent never sees the selection.
    if (!validStreamSelection(*first)) return kErrStreamSelection;
  }

  auto in = base::MakePipe();
  if (!in.ok()) return in.error();
  auto out = base::MakePipe();
  if (!out.ok()) return out.error();  // the input pipe closes with `in`

  base::ProcessSpec cmd;
  cmd.path = executable;
  cmd.args = {"--stdio", "--config", config};
  if (localMedia) cmd.args.push_back("--local-media");
  cmd.in = base::ProcessSpec::Stdio::kFd;
  cmd.in_fd = in->read.get();
  cmd.out = base::ProcessSpec::Stdio::kFd;
  cmd.out_fd = out->write.get();
  cmd.err = base::ProcessSpec::Stdio::kNull;
  // This task outlives the agent (it waits for the exit below), so the agent cannot outlive the host.
  cmd.kill_with_parent = true;
  base::IgnoreSigpipe();
  auto spawned = base::Process::Spawn(cmd);
  in->read.Reset();
  out->write.Reset();
  if (!spawned.ok()) return kErrWorkerStart;  // the cause is not shown to the viewer
  std::unique_ptr<base::Process> proc = std::move(*spawned);

  base::PipeWriter stdinWriter(std::move(in->write));
  base::UniqueFd stdoutFd = std::move(out->read);
  base::FdStream stdoutStream(stdoutFd.get());

  base::Chan<base::ExitStatus> exitQ(1);
  base::Chan<Error> inputQ(1), outputQ(1);
  base::Signal outputFinished;
  std::atomic<bool> agentSaidError{false};  // the agent's own output named an error
  std::string agentError;                   // its text; written by the output relay, read after the join below
  std::vector<std::jthread> tasks;

  // The session token ends the agent: its input is closed, and an agent that is still running a grace
  // later is killed.
  tasks.emplace_back([&] {
    if (base::Select({&session->Done(), &proc->Exited()}) != 0) return;
    (void)stdinWriter.Close();
    if (!proc->Exited().WaitFor(kWorkerCancelGrace)) (void)proc->Kill();
  });

  // Exit watcher.
  tasks.emplace_back([&] {
    base::ExitStatus st = proc->Wait();
    // A grandchild holding the output open must not keep the session alive.
    if (base::Select({&outputFinished, &session->Done()}, base::Clock::now() + kWorkerOutputGrace) != 0) {
      stdoutStream.Interrupt();
    }
    exitQ.TrySend(st);
  });

  // Input relay: viewer to agent.
  tasks.emplace_back([&] {
    Error err;
    for (;;) {
      auto msg = peer.Receive(session);
      if (!msg.ok()) {
        err = msg.error();
        break;
      }
      if (!validViewerMessage(*msg)) {
        err = kErrStreamControlMessage;
        break;
      }
      msg->push_back('\n');
      if (Error w = stdinWriter.Write(*msg)) {
        err = w;
        break;
      }
    }
    inputQ.TrySend(err);
  });

  // Output relay: agent to viewer.
  tasks.emplace_back([&] {
    base::LineReader lines(stdoutStream, kWorkerLineBuffer, kMaxWorkerLineBuffer);
    Error err;
    for (;;) {
      auto line = lines.ReadLine();
      if (!line.ok()) {
        if (!base::Is(line.error(), base::kErrEOF)) err = line.error();
        break;
      }
      if (!validWorkerLine(*line)) {
        err = kErrStreamWorkerResponse;
        break;
      }
      if (auto j = nlohmann::json::parse(*line, nullptr, false); j.is_object() && j.contains("error")) {
        agentSaidError = true;
        agentError = j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump();
      }
      if (Error s = peer.Send(std::move(*line))) {
        err = s;
        break;
      }
    }
    outputQ.TrySend(err);
    outputFinished.Fire();
  });

  Error result;
  switch (base::Select({parent.get(), &peer.Done(), &inputQ, &outputQ})) {
    case 0:
      // A peer whose failure is what ended the caller's token (an adapter stops the session when its
      // transport fails) is the reason, whichever of the two woke this wait first.
      result = peer.Done().Fired() && peer.Err() ? peer.Err() : parent->Err();
      break;
    case 1:
      result = peer.Err();
      break;
    case 2:
      result = inputQ.TryRecv().value_or(Error());
      break;
    default:
      result = outputQ.TryRecv().value_or(Error());
      break;
  }

  // Output the agent already wrote should still reach a viewer that is there to take it.
  if (!parent->Cancelled() && !peer.Err()) {
    base::Ctx draining = base::WithTimeout(parent, kWorkerDrain);
    (void)peer.Drain(draining);
    draining->Cancel();
  }

  session->Cancel();
  (void)stdinWriter.Close();
  stdoutStream.Interrupt();

  base::ExitStatus st;
  bool agentFailed = false;  // the agent exited with a failure of its own (not killed here for lingering)
  if (exitQ.Recv(nullptr, &st, base::Clock::now() + kWorkerExitWait) != base::RecvStatus::kOk) {
    (void)proc->Kill();
    exitQ.Recv(nullptr, &st);
  } else if (!result) {
    result = exitError(st);
    agentFailed = static_cast<bool>(result);
    // The agent failed on its own, without a word, while the viewer is still there: say so before the
    // channel closes, so that the viewer can tell this end from the host going away.
    if (result && !agentSaidError.load() && !parent->Cancelled() && !peer.Done().Fired()) {
      nlohmann::json notice = {{"error", "agent ended (" + result.message() + ")"}};
      if (!peer.Send(notice.dump())) {
        base::Ctx draining = base::WithTimeout(parent, kWorkerDrain);
        (void)peer.Drain(draining);
        draining->Cancel();
      }
    }
  } else {
    // Another end came first (the viewer left on reading the agent's error, say): the agent's failure is
    // still what the host's owner wants to hear of.
    agentFailed = !st.Success();
  }
  if (!result && parent->Cancelled()) result = parent->Err();

  for (auto& t : tasks) t.join();
  // Carried only on an error of no payload and no cause of its own, which it would replace.
  if (agentFailed && result && !result.payload() && !result.cause()) {
    result = Error::WithPayload(result.message(), AgentFailure{agentError}, result.kind());
  }
  return result;
}

}  // namespace tw::control
