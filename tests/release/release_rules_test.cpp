// The rules that only a release build applies, compiled the way a release build compiles them:
// the vendor service's address must use https even on this machine, a release link over plain
// http is refused even to a loopback host, and the environment cannot move the vendor address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "build_config.hpp"
#include "core/vendor/vendor_service.hpp"

namespace quibrelle::vendor {
namespace {

static_assert(!build::kTesting, "this binary checks the release build's rules");

TEST(ReleaseRules, VendorAddressOverPlainHttpIsRefusedEvenOnThisMachine) {
  for (const char* base : {"http://127.0.0.1:8080", "http://localhost:9", "http://[::1]:80"}) {
    auto checked = check_base_url(base, kVersionPath);
    ASSERT_FALSE(checked) << base;
    EXPECT_EQ(checked.error(),
              "error sending request for url (/public/version): vendor service address must use https");

    // Nothing is sent: the refusal comes before any connection.
    VendorService service;
    service.base_url = base;
    http::Request request;
    request.url = std::string(base) + std::string(kVersionPath);
    auto sent = send(service, kVersionPath, std::move(request), std::chrono::milliseconds(500));
    ASSERT_FALSE(sent) << base;
    EXPECT_EQ(sent.error(), checked.error());
  }
  EXPECT_TRUE(check_base_url("https://127.0.0.1:8443", kVersionPath));
}

TEST(ReleaseRules, ReleaseLinksOverPlainHttpAreRefusedEvenToThisMachine) {
  for (const char* link : {"http://127.0.0.1:8080/dl", "http://localhost/dl", "http://[::1]/dl"}) {
    EXPECT_FALSE(usable_release_link(link)) << link;
    auto checked = check_release_link(link);
    ASSERT_FALSE(checked) << link;
    EXPECT_EQ(checked.error(), "仅允许使用 HTTPS 链接");
  }
  EXPECT_TRUE(usable_release_link("https://127.0.0.1/dl"));
}

TEST(ReleaseRules, TheEnvironmentCannotMoveTheVendorAddress) {
  ::setenv(kTestBaseUrlVariable, "http://127.0.0.1:8080", 1);
  EXPECT_EQ(configured_base_url(), build::kVendorBaseUrl);
  EXPECT_EQ(configured_service({}).base_url, build::kVendorBaseUrl);
  ::unsetenv(kTestBaseUrlVariable);
}

}  // namespace
}  // namespace quibrelle::vendor
