#include "engine/HUtils.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(HUtilsTest, CookieNameFollowsComponentName) {
    struct Case {
        const char* name;
        bool designing;
        const char* cookieNameBefore; // nullptr: leave as it came from the first naming
        const char* want;
    };
    const Case cases[] = {
        {"follows while equal", false, nullptr, "Visits"},
        {"follows case-blind", false, "COOKIE1", "Visits"},
        {"set to something else stays", false, "sid", "sid"},
        {"emptied at run time stays empty", false, "", ""},
        {"emptied at design time follows", true, "", "Visits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        THttpCookie cookie(nullptr);
        cookie.SetDesigning(c.designing);
        cookie.SetName("Cookie1");
        EXPECT_EQ(cookie.CookieName(), "Cookie1");
        if (c.cookieNameBefore != nullptr) {
            cookie.SetCookieName(c.cookieNameBefore);
        }
        // Through the base class, as an owner or the form loader renames it.
        static_cast<TComponent&>(cookie).SetName("Visits");
        EXPECT_EQ(cookie.Name(), "Visits");
        EXPECT_EQ(cookie.CookieName(), c.want);
    }
}

} // namespace
} // namespace zd
