// The identity blob protection of the Windows build, with the system's DPAPI (under Wine in CI).
#include <gtest/gtest.h>

#include <string>

#include "account/protect.h"
#include "account/windows/dpapi_protector.h"

namespace tw::account {
namespace {

const std::string kIdentity =
    R"({"origin":"https://accounts.example","seed":"q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80"})";

TEST(DpapiProtect, RoundTripForTheSameUser) {
  auto sealed = protect(kIdentity);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_EQ(sealed->find("accounts.example"), std::string::npos);  // the text is not stored in the clear
  EXPECT_GT(sealed->size(), kIdentity.size());
  auto opened = unprotect(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, kIdentity);

  // Each sealing is fresh, and each opens.
  auto again = protect(kIdentity);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *sealed);
  EXPECT_EQ(*unprotect(*again), kIdentity);
}

TEST(DpapiProtect, RefusesDamagedOrForeignBlobs) {
  auto sealed = protect(kIdentity);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  std::string tampered = *sealed;
  tampered[tampered.size() / 2] ^= 0x01;
  std::string truncated = sealed->substr(0, sealed->size() - 1);
  // Bytes appended after a whole blob are not among these: DPAPI under Wine reads the blob's own length and
  // ignores them, which leaves the content authentic.
  for (const std::string& bad : {tampered, truncated, std::string("not a protected blob"), kIdentity}) {
    auto r = unprotect(bad);
    ASSERT_FALSE(r.ok()) << "opened " << bad.size() << " bytes";
    EXPECT_TRUE(base::Is(r.error(), kErrProtectionFailed));
    EXPECT_EQ(r.error().message(), "Windows DPAPI identity protection failed");
  }
}

TEST(DpapiProtect, SizeAndEmptinessRules) {
  for (bool seal : {true, false}) {
    auto r = seal ? protect("") : unprotect("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "empty private identity");
  }
  // The sealed form of 16300 bytes is larger than the 16384 bytes an identity blob may have.
  auto big = protect(std::string(16300, 'x'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "invalid protected identity");
  DpapiProtector p;
  auto small = p.Seal(std::string(100, 'y'));
  ASSERT_TRUE(small.ok());
  EXPECT_LE(small->size(), 16384u);
}

}  // namespace
}  // namespace tw::account
