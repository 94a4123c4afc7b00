/*
 * Drives the X11 desktop against real Xvfb servers and checks input from the receiving side: a
 * test client window records key and button events, and separate connections read back the
 * pointer, keycodes and key state. Fixture tests share one server for the whole suite, while each
 * test opens its own desktop and closes it in teardown, so input still held by one test does not
 * reach the next. Tests that stop the server or change its monitors start a private one. Input
 * calls return an error object that is true on failure, so ASSERT_FALSE around such a call means
 * that it succeeded.
 */
#include "desktop/x11/x11_desktop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "desktop/x11/keymap.h"
#include "desktop/x11/x_connection.h"
#include "support/x_client.h"
#include "support/xvfb.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

// POSIX leaves it to the program to declare this. The ffmpeg test passes it on so that the child
// gets the same environment.
extern char** environ;

namespace tw::desktop {
namespace {

using test::QueryPointer;
using test::XClient;
using test::Xvfb;

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer that getenv returned. A null value unsets the variable. The name is kept as a bare
  // pointer and has to outlive the object; a literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // An empty old_ means the variable did not exist before, so it is removed again rather than set
  // to an empty value.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The server is static and lives for the suite; the desktop belongs to one test. Two tests call
// Close themselves and TearDown calls it again, so Close has to tolerate a second call.
class X11DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = Xvfb::Start(1280, 720);
    // A failure here leaves xvfb_ null, and the check at the start of SetUp then fails each test
    // before it can dereference the pointer.
    ASSERT_TRUE(x.ok()) << x.error().message();
    // Ownership moves from the smart pointer to the raw static one, and TearDownTestSuite deletes
    // it.
    xvfb_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(xvfb_, nullptr);
    auto d = NewDesktop({xvfb_->display()});
    ASSERT_TRUE(d.ok()) << d.error().message();
    desktop_ = std::move(*d);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no desktop to close.
    if (desktop_) desktop_->Close();
  }

  // Returns null on failure, and callers assert on that. EXPECT is used because ASSERT contains a
  // plain return and does not compile in a function that returns a value.
  std::unique_ptr<XClient> Client() {
    auto c = XClient::Open(xvfb_->display());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(*c) : nullptr;
  }
  // Modifier and button state as the server sees it. A failed query yields all bits set, which
  // matches none of the masks the tests expect.
  unsigned PointerMask() {
    auto p = QueryPointer(xvfb_->display());
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? p->mask : ~0u;
  }
  // Loads the keymap over a fresh connection, so the result shows what the server holds now and
  // not what the desktop under test remembers.
  std::vector<uint8_t> EmptyKeycodes() {
    auto conn = XConnection::Open(xvfb_->display());
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? Keymap::Load((*conn)->display()).EmptyKeycodes() : std::vector<uint8_t>{};
  }

  static Xvfb* xvfb_;
  std::unique_ptr<Desktop> desktop_;
};

Xvfb* X11DesktopTest::xvfb_ = nullptr;

// The message has to name the display that was tried, whether it came from the option or from
// DISPLAY, or say that there is none. This relies on no server answering at :250 or :251.
TEST(X11DesktopOpenTest, FailsNamingTheDisplay) {
  struct Case {
    const char* option;
    const char* env;
    std::string want;
  } cases[] = {
      {":250", nullptr, "cannot open X display \":250\" (set \"display\" in the agent configuration or DISPLAY)"},
      {"", ":251", "cannot open X display \":251\" (set \"display\" in the agent configuration or DISPLAY)"},
      {"", nullptr, "no X display: set \"display\" in the agent configuration or DISPLAY"},
  };
  for (const auto& c : cases) {
    // Scoped to the loop body, so DISPLAY is back to its old value before the next case starts.
    ScopedEnv env("DISPLAY", c.env);
    auto d = NewDesktop({c.option});
    ASSERT_FALSE(d.ok()) << c.option;
    EXPECT_EQ(d.error().message(), c.want);
  }
  EXPECT_EQ(PlatformName(), "linux");
}

TEST_F(X11DesktopTest, SizeAndCaptureArguments) {
  EXPECT_EQ(desktop_->Size().width, 1280);
  EXPECT_EQ(desktop_->Size().height, 720);
  // The last argument is the display name with the capture offset appended; +0,0 is the top left
  // corner of the screen.
  const std::vector<std::string> want = {"-f", "x11grab",     "-draw_mouse", "0",  "-framerate",
                                         "30", "-video_size", "1280x720",    "-i", xvfb_->display() + "+0,0"};
  EXPECT_EQ(desktop_->Capture(30), want);

  // Without a configured display the one from the environment is used, exactly as given.
  const std::string name = xvfb_->display() + ".0";
  ScopedEnv env("DISPLAY", name.c_str());
  auto d = NewDesktop({});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->Capture(5).back(), name + "+0,0");
  (*d)->Close();
}

// Comparing strings cannot show that ffmpeg accepts the arguments, so this grabs one real frame
// and discards it through the null muxer.
TEST_F(X11DesktopTest, CaptureArgumentsWorkWithFfmpeg) {
  std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
  for (auto& a : desktop_->Capture(10)) args.push_back(a);
  for (const char* a : {"-frames:v", "1", "-f", "null", "-"}) args.push_back(a);
  // The pointers refer to the strings inside args, so args must not grow or change from here until
  // the spawn. The null entry marks the end of the list for posix_spawnp.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, so zero is the success
  // value.
  ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With WNOHANG the call returns 0 while the child is still running, which lets the loop enforce
  // the 30 second limit.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      // The killed child still has to be waited for, otherwise it stays behind as a zombie.
      waitpid(pid, &status, 0);
      FAIL() << "ffmpeg did not finish";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The exit code means something only after a normal exit, so this check has to come first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(X11DesktopTest, PointerMovesLand) {
  // The first two points are opposite corners of the 1280 x 720 screen, where an off-by-one or a
  // clamping error would show.
  for (auto [x, y] : {std::pair{0, 0}, {1279, 719}, {640, 360}, {17, 701}}) {
    ASSERT_FALSE(desktop_->Pointer(x, y, 0));
    auto p = QueryPointer(xvfb_->display());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->x, x);
    EXPECT_EQ(p->y, y);
  }
}

// Bit n of the mask, counted from 0, stands for X button n + 1: 1, 2 and 4 are buttons 1 to 3,
// while 8 and 16 are the wheel buttons 4 and 5. Events come from the difference to the previous
// mask. Going from 1 to 5 adds bit 4, so only button 3 is pressed; going from 5 to 0 releases 1
// and then 3.
TEST_F(X11DesktopTest, ButtonMaskChangesPressAndReleaseInOrder) {
  auto client = Client();
  ASSERT_TRUE(client);
  using Ev = std::pair<bool, unsigned>;  // press?, button
  // Each row builds on the mask of the row before it, so rows cannot be reordered or removed on
  // their own. Wheel buttons never show up in held, because each notch is a press followed at once
  // by its release.
  struct Step {
    int mask;
    std::vector<Ev> want;
    unsigned held;  // server button state afterwards
  } steps[] = {
      {1, {{true, 1}}, Button1Mask},
      {5, {{true, 3}}, Button1Mask | Button3Mask},
      {0, {{false, 1}, {false, 3}}, 0},
      {2, {{true, 2}}, Button2Mask},
      {2, {}, Button2Mask},  // unchanged mask: a move only
      {0, {{false, 2}}, 0},
      {8, {{true, 4}, {false, 4}}, 0},  // wheel up: one notch when the bit gets set
      {8, {}, 0},                       // ... and not again while it stays set
      {0, {}, 0},
      {8, {{true, 4}, {false, 4}}, 0},
      {24, {{true, 5}, {false, 5}}, 0},
      {0, {}, 0},
      {24, {{true, 4}, {false, 4}, {true, 5}, {false, 5}}, 0},  // both together: up, then down
      {16, {}, 0},                                              // down stays set: no new notch
      {0, {}, 0},
      {1 | 16, {{true, 1}, {true, 5}, {false, 5}}, Button1Mask},
      {0, {{false, 1}}, 0},
  };
  int x = 100;
  for (const auto& s : steps) {
    client->Clear();
    // A new x for each step makes every call a real move. The check of b.x below then proves that
    // the pointer moved before the button event was sent.
    ASSERT_FALSE(desktop_->Pointer(++x, 200, s.mask)) << s.mask;
    ASSERT_TRUE(client->WaitForButtons(s.want.size())) << "mask " << s.mask;
    EXPECT_EQ(PointerMask() & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), s.held)
        << "mask " << s.mask;
    std::vector<Ev> got;
    for (const auto& b : client->Buttons()) {
      got.emplace_back(b.press, b.button);
      EXPECT_EQ(b.x, x);
    }
    // Comparing the whole list catches extra and misordered events, not just missing ones.
    EXPECT_EQ(got, s.want) << "mask " << s.mask;
  }
}

TEST_F(X11DesktopTest, KeysOfTheKeymapAreDelivered) {
  auto client = Client();
  ASSERT_TRUE(client);
  for (uint32_t ks : {XK_a, XK_F5, XK_Return, XK_Left, XK_Escape}) {
    client->Clear();
    ASSERT_FALSE(desktop_->Key(ks, true)) << ks;
    ASSERT_FALSE(desktop_->Key(ks, false)) << ks;
    // Delivery to the client is asynchronous, so the events are awaited before they are indexed: 0
    // is the press, 1 the release.
    ASSERT_TRUE(client->WaitForKeys(2)) << ks;
    auto keys = client->Keys();
    EXPECT_TRUE(keys[0].press);
    EXPECT_FALSE(keys[1].press);
    EXPECT_EQ(keys[0].keysym, ks);
    EXPECT_EQ(keys[1].keysym, ks);
  }
  // A capital presses the letter's key; held Shift applies to what follows.
  client->Clear();
  ASSERT_FALSE(desktop_->Key(XK_Shift_L, true));
  ASSERT_FALSE(desktop_->Key(XK_B, true));
  ASSERT_FALSE(desktop_->Key(XK_B, false));
  ASSERT_FALSE(desktop_->Key(XK_Shift_L, false));
  EXPECT_TRUE(client->WaitForText("B")) << client->Text();
}

// Key needs a key that already exists in the map; it does not borrow a keycode as Text does. So
// 0xE9, the keysym of é, fails here although Text can type that character. The third value is the
// Unicode keysym form, 0x01000000 plus the code point, and is printed as 0x101f600.
TEST_F(X11DesktopTest, KeysTheKeymapLacksFail) {
  for (uint32_t ks : {0x12345u, 0u, 0x01F600u + 0x01000000u, 0xE9u}) {
    base::Error err = desktop_->Key(ks, true);
    ASSERT_TRUE(err) << ks;
    char want[80];
    std::snprintf(want, sizeof want, "unsupported key 0x%x for the X keyboard map", ks);
    EXPECT_EQ(err.message(), want);
  }
}

TEST_F(X11DesktopTest, TextArrivesCompleteAndInOrder) {
  auto client = Client();
  ASSERT_TRUE(client);
  // chars is the expected number of progress calls, one per typed character and not per byte:
  // é€日本😀 is 15 bytes of UTF-8 but counts 5. A CR LF pair is a single Return, so "a\r\nb" counts
  // 3.
  struct Case {
    std::string text;
    std::string want;
    int chars;
  } cases[] = {
      {"Hello, World!\n", "Hello, World!\n", 14},
      {"a\r\nb", "a\nb", 3},
      {"a\rb", "a\nb", 3},
      {"x\ty ~|{}", "x\ty ~|{}", 8},
      {"é€日本😀", "é€日本😀", 5},
      {"éé😀e😀", "éé😀e😀", 5},  // repeats reuse the temporary keys
  };
  for (const auto& c : cases) {
    client->Clear();
    int progress = 0;
    ASSERT_FALSE(desktop_->Text(*base::Context::Background(), c.text, [&] { ++progress; })) << c.text;
    EXPECT_EQ(progress, c.chars) << c.text;
    EXPECT_TRUE(client->WaitForText(c.want)) << "want " << c.want << " got " << client->Text();
  }
}

TEST_F(X11DesktopTest, ManyCharactersOutsideTheKeymapSurviveKeycodeReuse) {
  // More distinct characters than there are free keycodes, so each one is remapped several times.
  const auto empty_before = EmptyKeycodes();
  // Without a free keycode there would be nothing to borrow and reuse.
  ASSERT_FALSE(empty_before.empty());
  std::string text;
  // With 10 free keycodes this gives 3 * 10 + 7 = 37 different characters. They all lie in the
  // three-byte range of UTF-8, so a fixed encoding is enough: U+4E00 becomes E4 B8 80.
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 3 * empty_before.size() + 7; ++cp) {
    text += static_cast<char>(0xE0 | (cp >> 12));
    text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (cp & 0x3F));
    // Mixes in a character that keeps coming back and a plain digit, so remapping has to work
    // between other kinds of input.
    if (cp % 5 == 0) text += "ä1";
  }
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_FALSE(desktop_->Text(*base::Context::Background(), text, nullptr));
  EXPECT_TRUE(client->WaitForText(text)) << client->Text();

  // Close gives the borrowed keycodes back empty.
  EXPECT_NE(EmptyKeycodes(), empty_before);
  desktop_->Close();
  // The lists are compared in full, so the very same keycodes must be free again, not just as
  // many.
  EXPECT_EQ(EmptyKeycodes(), empty_before);
}

TEST_F(X11DesktopTest, ControlHeldTurnsTextIntoShortcuts) {
  auto client = Client();
  ASSERT_TRUE(client);
  ASSERT_FALSE(desktop_->Key(XK_Control_L, true));
  ASSERT_FALSE(desktop_->Text(*base::Context::Background(), "c", nullptr));
  // The three events are Control down, c down and c up, which is why the letter is at index 1.
  ASSERT_TRUE(client->WaitForKeys(3));
  auto keys = client->Keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1].keysym, static_cast<unsigned long>(XK_c));
  EXPECT_TRUE(keys[1].press);
  EXPECT_TRUE(keys[1].state & ControlMask);
  EXPECT_EQ(client->Text(), "");

  // A shortcut needs a key of its own.
  base::Error err = desktop_->Text(*base::Context::Background(), "é", nullptr);
  // With Control held, Text reports the same error as Key instead of typing é through a temporary
  // key.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported key 0xe9 for the X keyboard map");

  ASSERT_FALSE(desktop_->Key(XK_Control_L, false));
  client->Clear();
  // Once Control is released, the same call produces text again.
  ASSERT_FALSE(desktop_->Text(*base::Context::Background(), "c", nullptr));
  EXPECT_TRUE(client->WaitForText("c")) << client->Text();
}

TEST_F(X11DesktopTest, CancellationStopsTyping) {
  auto client = Client();
  ASSERT_TRUE(client);
  auto ctx = base::WithCancel(base::Context::Background());
  int progress = 0;
  base::Error err = desktop_->Text(*ctx, "abcdef", [&] {
    // The callback runs once a character has been typed, so cancelling in the third call leaves
    // "abc" typed and stops before d.
    if (++progress == 3) ctx->Cancel();
  });
  EXPECT_TRUE(base::Is(err, base::kErrCanceled)) << err.message();
  EXPECT_EQ(progress, 3);
  // Characters already started stay typed; nothing after them arrives.
  ASSERT_TRUE(client->WaitForText("abc")) << client->Text();
  // The z is a marker. Events arrive in order, so reading "abcz" proves that d, e and f were not
  // merely late.
  ASSERT_FALSE(desktop_->Key(XK_z, true));
  ASSERT_FALSE(desktop_->Key(XK_z, false));
  EXPECT_TRUE(client->WaitForText("abcz")) << client->Text();

  // A context that has ended before the call must stop even the first character.
  auto ended = base::WithCancel(base::Context::Background());
  ended->Cancel();
  progress = 0;
  EXPECT_TRUE(base::Is(desktop_->Text(*ended, "😀x", [&] { ++progress; }), base::kErrCanceled));
  EXPECT_EQ(progress, 0);
}

TEST_F(X11DesktopTest, UntypeableControlCharacterFails) {
  base::Error err = desktop_->Text(*base::Context::Background(), "a\x01", nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unsupported character U+0001 for X text input");
}

// Mask 1 | 4 holds buttons 1 and 3. Shift shows in the pointer mask next to the buttons, but the a
// key does not, so the key state is read separately at the end.
TEST_F(X11DesktopTest, CloseReleasesHeldKeysAndButtons) {
  ASSERT_FALSE(desktop_->Key(XK_Shift_L, true));
  ASSERT_FALSE(desktop_->Key(XK_a, true));
  ASSERT_FALSE(desktop_->Pointer(300, 300, 1 | 4));
  EXPECT_EQ(PointerMask(), unsigned{ShiftMask | Button1Mask | Button3Mask});
  desktop_->Close();
  EXPECT_EQ(PointerMask(), 0u);
  auto conn = XConnection::Open(xvfb_->display());
  ASSERT_TRUE(conn.ok());
  // One bit for each of the 256 possible keycodes; a zero byte means that eight keys are up.
  char keys[32];
  XQueryKeymap((*conn)->display(), keys);
  for (char k : keys) EXPECT_EQ(k, 0);
}

// A dead X server ends input with an error instead of ending the process.
TEST(X11DesktopServerLossTest, LostServerIsAnErrorNotAnExit) {
  // A private server, because stopping the shared one would break the other tests.
  auto xvfb = Xvfb::Start(320, 240);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  auto d = NewDesktop({(*xvfb)->display()});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->Size().width, 320);
  // Leaves a key held, so that Close later has something to release on a dead connection.
  ASSERT_FALSE((*d)->Key(XK_Shift_L, true));
  (*xvfb)->Stop();
  // By default Xlib exits the process when the connection breaks. Here the loss has to come back
  // as an error, and again on the next call.
  EXPECT_TRUE(base::Is((*d)->Pointer(1, 1, 1), kErrXConnectionLost));
  EXPECT_TRUE(base::Is((*d)->Text(*base::Context::Background(), "😀", nullptr), kErrXConnectionLost));
  (*d)->Close();
}

TEST(X11DesktopServerLossTest, WatchReportsTheLossWithoutAnyInput) {
  auto xvfb = Xvfb::Start(320, 240);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().message();
  auto d = NewDesktop({(*xvfb)->display()});
  ASSERT_TRUE(d.ok()) << d.error().message();

  // The session ending first: the watch returns none.
  auto ctx = base::WithCancel(base::Context::Background());
  // WatchLoss blocks its caller, so the cancellation has to come from another thread.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx->Cancel();
  });
  EXPECT_FALSE((*d)->WatchLoss(*ctx));
  stop.join();
  ASSERT_FALSE((*d)->Pointer(1, 1, 0)) << "watching left the connection usable";

  // The server ending first: the watch sees it though nobody used the connection since.
  auto live = base::WithCancel(base::Context::Background());
  // Written by the watching thread and read after the join, so it needs no lock.
  base::Error seen;
  std::thread watch([&] { seen = (*d)->WatchLoss(*live); });
  // Gives the thread time to enter the watch before the server goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*xvfb)->Stop();
  watch.join();
  EXPECT_TRUE(base::Is(seen, kErrXConnectionLost)) << seen.message();
  (*d)->Close();
}

// Xlib queues requests and the server's errors arrive later, so the failure surfaces in Sync,
// prefixed with the label passed to it. The second Sync returns none because the first one has
// consumed the error.
TEST_F(X11DesktopTest, ProtocolErrorsAreReportedOnceAndSurvived) {
  auto conn = XConnection::Open(xvfb_->display());
  ASSERT_TRUE(conn.ok());
  XDestroyWindow((*conn)->display(), 0x7FFFFF);  // no such window
  base::Error err = (*conn)->Sync("destroy");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("destroy: BadWindow"), std::string::npos) << err.message();
  EXPECT_FALSE((*conn)->Sync("again"));
}

}  // namespace
}  // namespace tw::desktop

namespace tw::desktop {
namespace {

// A 2560 x 720 screen split into two monitors side by side.
TEST(X11DesktopMonitorTest, ListsTheMonitorsAndNarrowsCaptureAndPointerToOne) {
  // A private server, since the monitor layout is changed below.
  auto x = Xvfb::Start(2560, 720);
  ASSERT_TRUE(x.ok()) << x.error().message();
  {
    // The server's own monitor: the whole screen.
    auto d = NewDesktop({(*x)->display()});
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto own = (*d)->Monitors();
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(std::tie(own[0].x, own[0].y, own[0].width, own[0].height), std::make_tuple(0, 0, 2560, 720));
    (*d)->Close();
  }
  base::Error set = (*x)->SetMonitors({{"DUMMY0", 0, 0, 1280, 720, true}, {"DUMMY1", 1280, 0, 1280, 720, false}});
  ASSERT_FALSE(set) << set.message();
  // Opened after the split, so this desktop starts with both monitors in place.
  auto d = NewDesktop({(*x)->display()});
  ASSERT_TRUE(d.ok()) << d.error().message();
  Desktop& desk = **d;
  auto list = desk.Monitors();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "DUMMY0");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[1].name, "DUMMY1");
  EXPECT_FALSE(list[1].primary);
  EXPECT_EQ(std::tie(list[1].x, list[1].y, list[1].width, list[1].height), std::make_tuple(1280, 0, 1280, 720));

  // An unknown name changes nothing.
  EXPECT_EQ(desk.SelectMonitor("DUMMY2").message(), "unknown monitor");
  // Before a selection the desktop covers the whole screen, both monitors together.
  EXPECT_EQ(desk.Size().width, 2560);
  EXPECT_EQ(desk.Capture(30).back(), (*x)->display() + "+0,0");

  // Selecting a monitor changes size, capture offset and pointer origin together; the checks below
  // cover all three.
  ASSERT_FALSE(desk.SelectMonitor("DUMMY1"));
  EXPECT_EQ(desk.Size().width, 1280);
  EXPECT_EQ(desk.Size().height, 720);
  const std::vector<std::string> want = {"-f", "x11grab",     "-draw_mouse", "0",  "-framerate",
                                         "30", "-video_size", "1280x720",    "-i", (*x)->display() + "+1280,0"};
  EXPECT_EQ(desk.Capture(30), want);
  // Pointer positions are the monitor's pixels.
  for (auto [px, py] : {std::pair{0, 0}, {1279, 719}, {17, 701}}) {
    ASSERT_FALSE(desk.Pointer(px, py, 0));
    auto p = QueryPointer((*x)->display());
    ASSERT_TRUE(p.ok());
    // The monitor's left edge is added to x: 17,701 on DUMMY1 lands at 1297,701 on the screen.
    EXPECT_EQ(p->x, 1280 + px);
    EXPECT_EQ(p->y, py);
  }
  desk.Close();
}

}  // namespace
}  // namespace tw::desktop
