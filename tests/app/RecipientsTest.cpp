/*
 * Tests the recipient checks in a table-driven way: IsPlainAddress on single addresses,
 * CheckRecipients against a TRecipientAllowList, an allow list that holds nothing, and
 * RecipientRefusalMessage. Each row pairs an input with its expected result, and SCOPED_TRACE
 * names the row in any failure. The allow list is built once from a setting string and then handed
 * to CheckRecipients for every row. The check's Verdict, Addresses and Refused are compared
 * together, so a row fixes what is kept and what is named as refused, not just the verdict.
 */
#include "app/Recipients.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using TVerdict = TRecipientCheck::TVerdict;

// Only local@domain made of dot-separated atoms passes, plus signs included; anything that could
// route mail elsewhere or split an SMTP command is refused. That covers a second '@', '%' or '!'
// routing, a quoted local part, a source route, blanks and control bytes, a domain literal,
// misplaced or doubled dots, brackets, comments, eight-bit bytes and overlong input.
TEST(RecipientsTest, PlainAddressRefusesRoutingTricks) {
    struct Row {
        const char* name;
        std::string address;
        bool want;
    };
    const Row rows[] = {
        {"plain", "marks@school.example", true},
        {"dots and plus", "mr.smith+quiz@maths.school.example", true},
        {"single-label domain", "marks@localhost", true},
        {"no at", "marks.school.example", false},
        {"two ats", "marks@school.example@evil.example", false},
        {"percent hack", "victim%evil.example@school.example", false},
        {"bang path", "evil.example!victim@school.example", false},
        {"quoted local part", "\"victim@evil.example\"@school.example", false},
        {"source route", "@school.example:victim@evil.example", false},
        {"blank", "marks @school.example", false},
        {"tab", "marks\t@school.example", false},
        {"CR LF", "marks@school.example\r\nRCPT TO:<x@evil.example>", false},
        {"NUL", std::string("marks@school.example\0x", 22), false},
        {"domain literal", "marks@[192.0.2.1]", false},
        {"trailing dot in domain", "marks@school.example.", false},
        {"leading dot in domain", "marks@.school.example", false},
        {"leading dot in local part", ".marks@school.example", false},
        {"trailing dot in local part", "marks.@school.example", false},
        {"double dot", "mr..smith@school.example", false},
        {"empty local", "@school.example", false},
        {"empty domain", "marks@", false},
        {"angle bracket", "marks@school.example>", false},
        {"comment", "marks(x)@school.example", false},
        {"eight-bit byte", "m\xe4rks@school.example", false},
        {"too long", std::string(250, 'a') + "@b.example", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Printing the address on failure shows which input broke, because the row name alone may
        // hide control bytes.
        EXPECT_EQ(IsPlainAddress(row.address), row.want) << row.address;
    }
}

TEST(RecipientsTest, CheckAgainstAllowList) {
    // Entries are split on both ';' and ','. Surrounding blanks and empty items are dropped, and
    // case is ignored. "name@domain" allows that one address, and "@domain" allows any local part
    // at exactly that domain.
    const TRecipientAllowList allow(
        " Marks@School.Example ; @MATHS.school.example,, head@school.example ");
    struct Row {
        const char* name;
        const char* recipients;
        TVerdict verdict;
        std::vector<std::string> addresses;
        const char* refused;
    };
    // Addresses keeps each accepted address as the caller wrote it, with case kept and any display
    // name stripped. Once one item is refused the verdict is Refused, Addresses is empty, and
    // Refused holds that item exactly as given, including any name or extra text. A bracket form
    // is accepted only as "name <address>" with a single pair of brackets and nothing after them.
    // An @domain entry matches neither subdomains nor lookalike suffixes. Input holding only
    // separators gives NoRecipient.
    const Row rows[] = {
        {"exact address, other case",
         "MARKS@school.EXAMPLE",
         TVerdict::Allowed,
         {"MARKS@school.EXAMPLE"},
         ""},
        {"domain entry, any local part",
         "anyone@Maths.School.Example",
         TVerdict::Allowed,
         {"anyone@Maths.School.Example"},
         ""},
        {"several, both separators",
         "marks@school.example; head@school.example, x@maths.school.example",
         TVerdict::Allowed,
         {"marks@school.example", "head@school.example", "x@maths.school.example"},
         ""},
        {"name dropped, address kept",
         "Marks Office <marks@school.example>",
         TVerdict::Allowed,
         {"marks@school.example"},
         ""},
        {"empty items skipped",
         " ,marks@school.example;; ",
         TVerdict::Allowed,
         {"marks@school.example"},
         ""},
        {"one outsider refuses all",
         "marks@school.example, spam@evil.example",
         TVerdict::Refused,
         {},
         "spam@evil.example"},
        {"address entry is not a domain entry",
         "other@school.example",
         TVerdict::Refused,
         {},
         "other@school.example"},
        {"subdomain of a domain entry",
         "x@sub.maths.school.example",
         TVerdict::Refused,
         {},
         "x@sub.maths.school.example"},
        {"lookalike domain",
         "x@evilmaths.school.example",
         TVerdict::Refused,
         {},
         "x@evilmaths.school.example"},
        {"leading dot in the local part at an allowed domain",
         ".anyone@maths.school.example",
         TVerdict::Refused,
         {},
         ".anyone@maths.school.example"},
        {"leading dot in an allowed domain",
         "anyone@.maths.school.example",
         TVerdict::Refused,
         {},
         "anyone@.maths.school.example"},
        {"percent routing at an allowed domain",
         "spam%evil.example@maths.school.example",
         TVerdict::Refused,
         {},
         "spam%evil.example@maths.school.example"},
        {"allowed name hiding an outsider",
         "marks@school.example <spam@evil.example>",
         TVerdict::Refused,
         {},
         "marks@school.example <spam@evil.example>"},
        {"text after the brackets",
         "Marks <marks@school.example> spam@evil.example",
         TVerdict::Refused,
         {},
         "Marks <marks@school.example> spam@evil.example"},
        {"two bracket pairs",
         "<marks@school.example><spam@evil.example>",
         TVerdict::Refused,
         {},
         "<marks@school.example><spam@evil.example>"},
        {"empty brackets", "Marks <>", TVerdict::Refused, {}, "Marks <>"},
        {"nothing given", " ; , ", TVerdict::NoRecipient, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A single call yields all three results, so each row checks that they agree with each
        // other.
        const TRecipientCheck check = CheckRecipients(row.recipients, allow);
        EXPECT_EQ(check.Verdict, row.verdict);
        EXPECT_EQ(check.Addresses, row.addresses);
        EXPECT_EQ(check.Refused, row.refused);
    }
}

// A setting with no entry, whether blank or separators only, makes Empty() true. The verdict is
// then NoneAllowed even when no recipient is given, so that verdict comes ahead of NoRecipient.
TEST(RecipientsTest, EmptyAllowListAllowsNobody) {
    for (const char* setting : {"", "  ", ";, ;"}) {
        SCOPED_TRACE(setting);
        const TRecipientAllowList allow(setting);
        EXPECT_TRUE(allow.Empty());
        EXPECT_EQ(CheckRecipients("marks@school.example", allow).Verdict, TVerdict::NoneAllowed);
        EXPECT_EQ(CheckRecipients("", allow).Verdict, TVerdict::NoneAllowed);
    }
}

// The refusal message quotes the refused text with CR and LF written as \x0D and \x0A, so a forged
// line cannot start a new line in the message. An empty allow list gets its own wording, and an
// allowed check gives an empty message.
TEST(RecipientsTest, RefusalMessageNamesTheAddressOnOneLine) {
    const TRecipientAllowList allow("marks@school.example");
    const std::string message =
        RecipientRefusalMessage(CheckRecipients("x@evil.example\r\nforged line", allow));
    EXPECT_NE(message.find("x@evil.example\\x0D\\x0Aforged line"), std::string::npos) << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(RecipientRefusalMessage(CheckRecipients("a@b.example", TRecipientAllowList("")))
                  .find("no recipient is allowed"),
              std::string::npos);
    EXPECT_EQ(RecipientRefusalMessage(CheckRecipients("marks@school.example", allow)), "");
}

} // namespace
} // namespace zd
