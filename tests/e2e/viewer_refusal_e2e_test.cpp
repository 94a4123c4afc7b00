// tidewell-viewer against an account service that refuses to open a session because the host is busy or
// offline: the viewer says so at once in words, exits 1 and tries no other route.
#include <gtest/gtest.h>

#include <ctime>

#include "account/identity.h"
#include "support/account_fixture.h"
#include "support/agent_process.h"

namespace tw::test {
namespace {

using accounttest::ServiceAnswer;
using nlohmann::json;
using namespace std::chrono_literals;

// body is the JSON that the service returns with status 409, and words is the full sentence
// expected from it. name becomes the last part of the test's name, so it must be unique and hold
// only letters, digits or underscores.
struct Refusal {
  const char* name;
  json body;
  std::string words;
};
// GoogleTest finds this through the argument's namespace and prints the name alone for a failed
// case.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class ViewerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ViewerRefusal, TheViewerSaysWhyAtOnceAndTriesNoOtherRoute) {
  accounttest::AccountService svc;
  accounttest::TempDir tmp;
  accounttest::TestDevice host = accounttest::MakeDevice(svc.Origin(), "Desk");
  accounttest::TestDevice viewer = accounttest::MakeDevice(svc.Origin(), "Laptop");
  // Only the viewer is enrolled. The host serves just for its device id on the command line, as
  // the open request gets a fixed answer.
  svc.Enroll(viewer.identity.device_id, viewer.identity.credential, "Laptop");
  const std::string state = tmp / "viewer.json";
  ASSERT_FALSE(account::Save(state, viewer.identity));
  const json body = GetParam().body;
  // The handler holds its own copy of body: svc is declared earlier and so outlives the local
  // variable.
  svc.Override("/api/connect/open", [body](const accounttest::ServiceRequest&) { return ServiceAnswer::Json(409, body); });

  auto p = AgentProcess::Start({.args = {"--account-state", state, "--host", host.identity.device_id, "--out",
                                         tmp / "r.h264", "--seconds", "5"},
                                .env = {"SSL_CERT_FILE=" + svc.CAFile()},
                                .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto status = (*p)->Wait(15s);
  ASSERT_TRUE(status.has_value()) << (*p)->Stderr();
  EXPECT_EQ(status->Text(), "exit status 1") << (*p)->Stderr();
  // The program's prefix and the newline are part of the search, so the sentence must match to the
  // end of its line with nothing added.
  EXPECT_NE((*p)->Stderr().find("tidewell-viewer: " + GetParam().words + "\n"), std::string::npos) << (*p)->Stderr();
  // One attempt, on the direct route: no fallback to the relay.
  auto opened = svc.Requests("/api/connect/open");
  ASSERT_EQ(opened.size(), 1u);
  // value gives "" both for a missing and for an empty "transport", so either form counts as the
  // direct route.
  EXPECT_EQ(json::parse(opened[0].body).value("transport", ""), "");
}

// Fixed once when the program loads. A last_seen of 2 * 3600 + 30 = 7230 s ago is already past two
// hours and reads "2 hours ago" even if the case runs many minutes later. A last_seen of 0 means
// never, not a date in 1970.
const int64_t kNow = static_cast<int64_t>(std::time(nullptr));

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerRefusal,
    ::testing::Values(
        Refusal{"Busy",
                {{"error", "host_busy"}, {"name", "Desk"}},
                "Desk is in use by another viewer; try again when that session ends"},
        Refusal{"OfflineHoursAgo",
                {{"error", "host_offline"}, {"name", "Desk"}, {"last_seen", kNow - 2 * 3600 - 30}},
                "Desk is offline (last seen 2 hours ago)"},
        Refusal{"OfflineNever",
                {{"error", "host_offline"}, {"name", "Desk"}, {"last_seen", 0}},
                "Desk is offline (last seen never)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A portal whose certificate the viewer does not trust is named as such, with the fix.
TEST(ViewerPortalTrust, AnUntrustedCertificateIsSaidWithTheFix) {
  accounttest::AccountService svc;
  accounttest::TempDir tmp;
  accounttest::TestDevice viewer = accounttest::MakeDevice(svc.Origin(), "Laptop");
  const std::string state = tmp / "viewer.json";
  ASSERT_FALSE(account::Save(state, viewer.identity));
  accounttest::TempDir otherDir;
  // A second, unrelated certificate authority. The viewer is told to trust this one only through
  // SSL_CERT_FILE, so the service's certificate cannot be verified. No enrolment is needed, as the
  // connection fails before any request.
  auto other = accounttest::MakeTestPki(otherDir.path());
  auto p = AgentProcess::Start({.args = {"--account-state", state, "--host", "Desk", "--out", tmp / "r.h264"},
                                .env = {"SSL_CERT_FILE=" + other.ca_file},
                                .binary = std::string(TW_BIN_DIR) + "/tidewell-viewer"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  auto status = (*p)->Wait(30s);
  ASSERT_TRUE(status.has_value()) << (*p)->Stderr();
  EXPECT_EQ(status->Text(), "exit status 1");
  const std::string err = (*p)->Stderr();
  EXPECT_NE(err.find("portal connection failed: certificate not trusted"), std::string::npos) << err;
  EXPECT_NE(err.find("SSL_CERT_FILE"), std::string::npos) << err;
  // The second search starts one character after the first hit, so npos means that the phrase
  // occurs once.
  EXPECT_EQ(err.find("certificate not trusted", err.find("certificate not trusted") + 1), std::string::npos)
      << "said twice: " << err;
}

}  // namespace
}  // namespace tw::test
