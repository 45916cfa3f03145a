// The admin panel: access, the first-admin flow, the navigation bar, commands and tabs.
#include "admin/admin_pages.hpp"

#include <gtest/gtest.h>

#include "tests/admin/admin_fixture.hpp"

namespace ostrel::testing {
namespace {

class AdminPagesTest : public AdminTest {};

TEST_F(AdminPagesTest, Smoke) {
  startPages();
  const HttpResponse response = get("/admin.html");
  EXPECT_EQ(response.status, "200 OK");
}

}  // namespace
}  // namespace ostrel::testing
