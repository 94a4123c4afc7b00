// Pipes to children: a write end that another thread can close while a write waits on a full pipe.
#include "base/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/chan.h"
#include "base/json.h"
#include "base/process.h"

namespace tw::base {
namespace {

using namespace std::chrono_literals;

TEST(PipeWriter, CloseEndsAWriteBlockedOnAFullPipe) {
  auto p = MakePipe();
  ASSERT_TRUE(p.ok());
  PipeWriter w(std::move(p->write));
  Chan<Error> done(1);
  // Nobody reads: the pipe fills and the write waits.
  std::thread t([&] { done.TrySend(w.Write(std::string(1 << 20, 'x'))); });
  Error err;
  EXPECT_EQ(done.Recv(nullptr, &err, Clock::now() + 200ms), RecvStatus::kTimeout);
  EXPECT_FALSE(w.Close());
  ASSERT_EQ(done.Recv(nullptr, &err, Clock::now() + 2s), RecvStatus::kOk);
  t.join();
  EXPECT_TRUE(Is(err, kErrClosed)) << err.message();
  EXPECT_FALSE(w.Close());  // closing twice is no error
  EXPECT_TRUE(Is(w.Write("late"), kErrClosed));
  // The reader sees the end once the blocked write let go of the descriptor.
  char buf[65536];
  ssize_t n;
  while ((n = ::read(p->read.get(), buf, sizeof buf)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

TEST(PipeWriter, WritesReachTheChildAndAGoneChildIsAnError) {
  auto in = MakePipe();
  auto out = MakePipe();
  ASSERT_TRUE(in.ok() && out.ok());
  ProcessSpec cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "read line; echo \"got $line\""};
  cmd.in = ProcessSpec::Stdio::kFd;
  cmd.in_fd = in->read.get();
  cmd.out = ProcessSpec::Stdio::kFd;
  cmd.out_fd = out->write.get();
  IgnoreSigpipe();
  auto proc = Process::Spawn(cmd);
  ASSERT_TRUE(proc.ok()) << proc.error().message();
  in->read.Reset();
  out->write.Reset();
  PipeWriter w(std::move(in->write));
  ASSERT_FALSE(w.Write("hello\n"));
  EXPECT_EQ((*proc)->Wait().code, 0);
  char buf[64];
  ssize_t n = ::read(out->read.get(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "got hello\n");
  // The child has gone: EPIPE, and this process is still here.
  Error err = w.Write("more\n");
  EXPECT_NE(err.message().find("Broken pipe"), std::string::npos) << err.message();
}

TEST(ValidJSON, OneValueOnly) {
  for (const char* ok : {"{}", " {\"a\":[1,2]} ", "[1]", "\"s\"", "1", "null", "{\"a\":\"\\ud800\"}"}) {
    EXPECT_TRUE(ValidJSON(ok)) << ok;
  }
  for (const char* bad : {"", " ", "{", "{}{}", "{} x", "{'a':1}", "{\"a\":1,}", "\"\xff\""}) {
    EXPECT_FALSE(ValidJSON(bad)) << bad;
  }
}

}  // namespace
}  // namespace tw::base
