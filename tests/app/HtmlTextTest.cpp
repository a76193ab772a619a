#include "app/HtmlText.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(HtmlTextTest, EscapesMarkupCharacters) {
    struct Row {
        const char* name;
        std::string input;
        std::string want;
    };
    const Row rows[] = {
        {"plain text unchanged", "You scored 3 out of 4.", "You scored 3 out of 4."},
        {"script tag", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"attribute breakout", "\" onmouseover='x'", "&quot; onmouseover=&#39;x&#39;"},
        {"ampersand first, no double escape", "&lt;", "&amp;lt;"},
        {"eight-bit bytes pass",
         "Gr\xfc\xdf"
         "e",
         "Gr\xfc\xdf"
         "e"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HtmlEscape(row.input), row.want);
    }
}

} // namespace
} // namespace zd
