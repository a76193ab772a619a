// The quiz mail's envelope sender, To list, Date and Message-ID.

#include "app/QuizMail.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace zd {
namespace {

TEST(QuizMailTest, EnvelopeSenderIsAlwaysAPlainAddress) {
    const std::vector<std::string> recipients = {"teacher@school.example", "head@school.example"};
    struct Row {
        const char* name;
        std::string student;
        std::string site;
        std::string wantFrom;
        std::string wantReplyTo;
    };
    const Row rows[] = {
        {"plain student, no Sender", "kid@home.example", "", "kid@home.example", ""},
        {"blanks around the student's address", "  kid@home.example\t", "", "kid@home.example", ""},
        {"default Student", "Student", "", "teacher@school.example", ""},
        {"empty", "", "", "teacher@school.example", ""},
        {"no domain", "kid@", "", "teacher@school.example", ""},
        {"two addresses", "a@b.c, d@e.f", "", "teacher@school.example", ""},
        {"tab and AUTH", "<kid@x>\tAUTH=<>", "", "teacher@school.example", ""},
        {"NUL inside", std::string("st\0udent@example.org", 20), "", "teacher@school.example", ""},
        {"DEL inside", "kid\x7f@home.example", "", "teacher@school.example", ""},
        {"eight-bit byte",
         "k\xef"
         "d@home.example",
         "", "teacher@school.example", ""},
        {"angle brackets", "<kid@home.example>", "", "kid@home.example", ""},
        {"Sender, plain student", "kid@home.example", "quiz@school.example", "quiz@school.example",
         "kid@home.example"},
        {"Sender, student not plain", "kid@", "quiz@school.example", "quiz@school.example", ""},
        {"Sender with blanks", "kid@home.example", " quiz@school.example ", "quiz@school.example",
         "kid@home.example"},
        {"Sender not plain counts as none", "kid@home.example", "Quiz <quiz@school.example>",
         "kid@home.example", ""},
        {"Sender not plain, student not plain", "a", "quiz@", "teacher@school.example", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TQuizSender sender = ChooseQuizSender(row.student, row.site, recipients);
        EXPECT_EQ(sender.From, row.wantFrom);
        EXPECT_EQ(sender.ReplyTo, row.wantReplyTo);
    }
}

// "Name <address>" is taken as MailMarksTo's items are: the address for the envelope, the name
// for the header line that carries the student's address.
TEST(QuizMailTest, StudentAddressWithADisplayName) {
    const std::vector<std::string> recipients = {"teacher@school.example"};
    struct Row {
        const char* name;
        std::string student;
        std::string site;
        std::string wantFrom;
        std::string wantReplyTo;
        std::string wantName;
    };
    const Row rows[] = {
        {"name and address", "Sam Student <s@example.org>", "", "s@example.org", "", "Sam Student"},
        {"blanks around", "  Sam <s@example.org> ", "", "s@example.org", "", "Sam"},
        {"brackets without a name", "<s@example.org>", "", "s@example.org", "", ""},
        {"with Sender: the name goes with Reply-To", "Sam <s@example.org>", "quiz@school.example",
         "quiz@school.example", "s@example.org", "Sam"},
        {"bracket not closed", "Sam <s@example.org", "", "teacher@school.example", "", ""},
        {"text after the bracket", "Sam <s@example.org> x", "", "teacher@school.example", "", ""},
        {"two pairs", "Sam <a@example.org> <s@example.org>", "", "teacher@school.example", "", ""},
        {"address in brackets not plain", "Sam <s@>", "", "teacher@school.example", "", ""},
        {"routing in brackets", "Sam <@relay.example:s@example.org>", "", "teacher@school.example",
         "", ""},
        {"not plain, with Sender: no Reply-To, no name", "Sam <s@>", "quiz@school.example",
         "quiz@school.example", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TQuizSender sender = ChooseQuizSender(row.student, row.site, recipients);
        EXPECT_EQ(sender.From, row.wantFrom);
        EXPECT_EQ(sender.ReplyTo, row.wantReplyTo);
        EXPECT_EQ(sender.StudentName, row.wantName);
    }
}

TEST(QuizMailTest, StudentNameInTheHeaderAsTheToLineHasIt) {
    struct Row {
        const char* name;
        std::string student;
        std::string site;
        std::string wantFrom;
        std::string wantReplyTo; // "" for no Reply-To line
    };
    const Row rows[] = {
        {"plain name", "Sam Student <s@example.org>", "", "Sam Student <s@example.org>", ""},
        {"specials quoted", "Sam (year 9) <s@example.org>", "", "\"Sam (year 9)\" <s@example.org>",
         ""},
        {"a comma would split the list", "Student, Sam <s@example.org>", "",
         "Student  Sam <s@example.org>", ""},
        {"eight-bit name encoded", "M\xfcller <s@example.org>", "",
         "=?iso-8859-1?Q?M=FCller?= <s@example.org>", ""},
        {"control bytes removed", "Sa\x01m <s@example.org>", "", "Sam <s@example.org>", ""},
        {"bare address", "s@example.org", "", "s@example.org", ""},
        {"with Sender", "Sam Student <s@example.org>", "quiz@school.example", "quiz@school.example",
         "Reply-To: Sam Student <s@example.org>"},
        {"with Sender, bare", "s@example.org", "quiz@school.example", "quiz@school.example",
         "Reply-To: <s@example.org>"},
    };
    const TStringLines header = {"From: %MAILFROM%"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TQuizSubmission submission;
        submission.Recipients.Verdict = TRecipientCheck::TVerdict::Allowed;
        submission.Recipients.Addresses = {"t@school.example"};
        submission.Recipients.Names = {""};
        submission.StudentEmail = row.student;
        const TQuizMail mail = BuildQuizMail(header, submission, row.site, "iso-8859-1");
        EXPECT_EQ(mail.MailFrom, row.wantFrom);
        const bool hasReplyTo = mail.Header.size() == 4;
        EXPECT_EQ(hasReplyTo ? mail.Header[1] : std::string(), row.wantReplyTo);
    }
}

TEST(QuizMailTest, ToListKeepsDisplayNamesAsPhrases) {
    struct Row {
        const char* name;
        std::string recipients;
        std::string want;
    };
    const Row rows[] = {
        {"name and bare address", "Teacher One <t1@example.org>,<t2@example.org>",
         "Teacher One <t1@example.org>,<t2@example.org>"},
        {"bare address", "t1@example.org", "<t1@example.org>"},
        {"control bytes removed",
         "Tea\x01"
         "ch\x1b"
         "er\x7f <t1@example.org>",
         "Teacher <t1@example.org>"},
        {"specials quoted", "Smith. J (maths) <t1@example.org>",
         "\"Smith. J (maths)\" <t1@example.org>"},
        {"quote and backslash escaped", "Say \"hi\\\" <t1@example.org>",
         "\"Say \\\"hi\\\\\\\"\" <t1@example.org>"},
        {"at sign quoted", "t2@example.org <t1@example.org>",
         "\"t2@example.org\" <t1@example.org>"},
        {"eight-bit name encoded", "M\xfcller <t1@example.org>",
         "=?iso-8859-1?Q?M=FCller?= <t1@example.org>"},
        {"name of control bytes only", "\x01\x02 <t1@example.org>", "<t1@example.org>"},
    };
    const TRecipientAllowList allow("@example.org");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TRecipientCheck check = CheckRecipients(row.recipients, allow);
        ASSERT_EQ(check.Verdict, TRecipientCheck::TVerdict::Allowed);
        const std::string list = QuizMailToList(check, "iso-8859-1");
        EXPECT_EQ(list, row.want);
        // The envelope reads the same list: it must find the checked addresses and nothing else.
        std::string envelope;
        for (const std::string& address : check.Addresses) {
            envelope += (envelope.empty() ? "<" : ",<") + address + ">";
        }
        EXPECT_EQ(FormatAddressList(list, false), envelope);
    }
}

TEST(QuizMailTest, DateIsRfc5322WithZoneOffset) {
    struct Row {
        const char* name;
        TDateTime local;
        int offset;
        const char* want;
    };
    const Row rows[] = {
        {"UTC", EncodeDateTime(2026, 12, 15, 7, 5, 9), 0, "Tue, 15 Dec 2026 07:05:09 +0000"},
        {"east", EncodeDateTime(2026, 1, 1, 0, 0, 0), 60, "Thu, 01 Jan 2026 00:00:00 +0100"},
        {"west", EncodeDateTime(2027, 7, 31, 23, 59, 59), -7 * 60,
         "Sat, 31 Jul 2027 23:59:59 -0700"},
        {"half hour", EncodeDateTime(2026, 3, 8, 12, 30, 0), 5 * 60 + 30,
         "Sun, 08 Mar 2026 12:30:00 +0530"},
        {"negative half hour", EncodeDateTime(2026, 6, 1, 9, 0, 0), -(3 * 60 + 30),
         "Mon, 01 Jun 2026 09:00:00 -0330"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(MailDateText(row.local, row.offset), row.want);
    }
}

TEST(QuizMailTest, MessageIdIsRandomAtTheHost) {
    const std::string a = NewMessageId("quiz.school.example");
    const std::string b = NewMessageId("quiz.school.example");
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 1 + 32 + 1 + 19 + 1) << a;
    EXPECT_EQ(a.front(), '<');
    EXPECT_EQ(a.substr(33), "@quiz.school.example>");
    EXPECT_TRUE(std::all_of(a.begin() + 1, a.begin() + 33, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << a;
    // A host name is not ours to trust into a header: only a domain's characters stay.
    EXPECT_EQ(NewMessageId("..a b>\r\n..c.").substr(33), "@ab.c>");
    EXPECT_EQ(NewMessageId("").substr(33), "@localhost>");
}

TEST(QuizMailTest, MailCarriesSenderChoiceDateAndMessageId) {
    const TStringLines header = {"From: %MAILFROM%", "To: %MAILTO%", "Subject: %SUBJECT% "};
    TQuizSubmission submission;
    submission.Recipients =
        CheckRecipients("Teacher <t@school.example>", TRecipientAllowList("@school.example"));
    submission.StudentEmail = "kid@home.example";
    submission.QuizName = "Fractions";
    submission.Body = {"Q1: 3/4"};

    const TQuizMail plain = BuildQuizMail(header, submission, "", "utf-8");
    EXPECT_EQ(plain.MailFrom, "kid@home.example");
    EXPECT_EQ(plain.MailTo, "Teacher <t@school.example>");
    EXPECT_EQ(plain.Subject, "Fractions");
    EXPECT_EQ(plain.Charset, "utf-8");
    EXPECT_EQ(plain.Body, submission.Body);
    ASSERT_EQ(plain.Header.size(), 5u);
    EXPECT_EQ(std::vector(plain.Header.begin(), plain.Header.begin() + 3), header);
    EXPECT_TRUE(plain.Header[3].starts_with("Date: ")) << plain.Header[3];
    EXPECT_TRUE(plain.Header[4].starts_with("Message-ID: <")) << plain.Header[4];

    const TQuizMail viaSite = BuildQuizMail(header, submission, "quiz@school.example", "utf-8");
    EXPECT_EQ(viaSite.MailFrom, "quiz@school.example");
    ASSERT_EQ(viaSite.Header.size(), 6u);
    EXPECT_EQ(viaSite.Header[3], "Reply-To: <kid@home.example>");

    TSmtpSendMail sender(nullptr);
    sender.SetMailCC("cc@x.example");
    sender.SetAttachments({"/etc/hostname"});
    LoadQuizMail(viaSite, sender);
    EXPECT_EQ(sender.MailHeader(), viaSite.Header);
    EXPECT_EQ(sender.MailFrom(), "quiz@school.example");
    EXPECT_EQ(sender.MailTo(), viaSite.MailTo);
    EXPECT_EQ(sender.MailSubject(), "Fractions");
    EXPECT_EQ(sender.HeaderCharset(), "utf-8");
    EXPECT_EQ(sender.MailBody(), submission.Body);
    EXPECT_EQ(sender.MailCC(), "");
    EXPECT_TRUE(sender.Attachments().empty());
}

} // namespace
} // namespace zd
