// The quiz mail's envelope sender, To list, Date and Message-ID.

#include "app/QuizMail.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace zd {
namespace {

// Builds settings with only the four keys that steer the sender choice; AllowedRecipients defaults
// to a domain entry, which cannot serve as a sender address.
TQuizSettings SenderSettings(std::string sender, std::string user, std::string bounceTo,
                             std::string allowed = "@school.example") {
    TQuizSettings settings;
    settings.Sender = std::move(sender);
    settings.User = std::move(user);
    settings.BounceTo = std::move(bounceTo);
    settings.AllowedRecipients = std::move(allowed);
    return settings;
}

// From, Reply-To and the envelope sender: the site's address in that order of settings, the
// student only in Reply-To (or, with Sender=student, where the old behaviour put them).
TEST(QuizMailTest, SenderChain) {
    // Two recipients, so the rows can show that the last fallback takes the first one.
    const std::vector<std::string> recipients = {"t@school.example", "head@school.example"};
    struct Row {
        const char* name;
        std::string student;
        TQuizSettings settings;
        std::string from;
        std::string fromName;
        std::string replyTo;
        std::string envelope;
        std::vector<std::string> problems;
    };
    const std::string kid = "kid@yahoo.com";
    // The chain, as the rows show: Sender, then User, then the first full address in
    // AllowedRecipients, then the first recipient; a value that is not a plain address is skipped
    // and named in Problems. BounceTo replaces only the envelope. Sender=student, in any letter
    // case, puts the student's address in From with their bare name and no Reply-To, unless that
    // address is not plain. Otherwise the student's name gets ' via quiz', or the bare address
    // does when no name was given.
    const Row rows[] = {
        {"nothing set: the first recipient",
         kid,
         SenderSettings("", "", ""),
         "t@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "t@school.example",
         {}},
        {"an allowed address before a domain entry",
         "Sam <" + kid + ">",
         SenderSettings("", "", "", "@school.example; office@school.example"),
         "office@school.example",
         "Sam via quiz",
         kid,
         "office@school.example",
         {}},
        {"Sender first",
         kid,
         SenderSettings("quiz@school.example", "relay@school.example", "", "office@school.example"),
         "quiz@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "quiz@school.example",
         {}},
        {"User when plain",
         kid,
         SenderSettings("", " relay@school.example ", ""),
         "relay@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "relay@school.example",
         {}},
        {"a bad Sender is skipped and named",
         kid,
         SenderSettings("Quiz <quiz@school.example>", "relay@school.example", ""),
         "relay@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "relay@school.example",
         {"QuizMail: Sender 'Quiz <quiz@school.example>' is not a plain address; skipped"}},
        {"a login name for User is skipped and named",
         kid,
         SenderSettings("", "schoolquiz", "", "office@school.example"),
         "office@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "office@school.example",
         {"QuizMail: User 'schoolquiz' is not a plain address; skipped"}},
        {"BounceTo takes the envelope",
         kid,
         SenderSettings("quiz@school.example", "", "bounces@school.example"),
         "quiz@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "bounces@school.example",
         {}},
        {"a bad BounceTo is skipped and named",
         kid,
         SenderSettings("quiz@school.example", "", "bounces"),
         "quiz@school.example",
         "kid@yahoo.com via quiz",
         kid,
         "quiz@school.example",
         {"QuizMail: BounceTo 'bounces' is not a plain address; skipped"}},
        {"Sender=student: the old behaviour",
         "Sam <" + kid + ">",
         SenderSettings("Student", "relay@school.example", ""),
         kid,
         "Sam",
         "",
         kid,
         {}},
        {"Sender=student still bounces to BounceTo",
         kid,
         SenderSettings("student", "", "bounces@school.example"),
         kid,
         "",
         "",
         "bounces@school.example",
         {}},
        {"Sender=student, student not plain: down the chain",
         "Student",
         SenderSettings("student", "relay@school.example", ""),
         "relay@school.example",
         "",
         "",
         "relay@school.example",
         {}},
        {"student not plain: no Reply-To, no name",
         "Sam <kid@>",
         SenderSettings("", "", ""),
         "t@school.example",
         "",
         "",
         "t@school.example",
         {}},
        {"a quoted name is taken without its quotes",
         "\"Sam \\\"S\\\"\" <" + kid + ">",
         SenderSettings("", "", ""),
         "t@school.example",
         "Sam \"S\" via quiz",
         kid,
         "t@school.example",
         {}},
        {"CR LF and an injected Bcc stay out of the address",
         "Sam\r\nBcc: x@evil.example <" + kid + ">",
         SenderSettings("", "", ""),
         "t@school.example",
         "SamBcc: x@evil.example via quiz",
         kid,
         "t@school.example",
         {}},
    };
    // The last rows show the student's text cleaned first: surrounding quotes and backslash
    // escapes come off the name, CR and LF are dropped so the name cannot start a new header line,
    // and an address with nothing after the at sign leaves no name and no Reply-To.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All five outputs are compared together, Problems included, so a skipped value must be
        // named exactly once and an accepted one not at all.
        const TQuizSender sender = ChooseQuizSender(row.student, row.settings, recipients);
        EXPECT_EQ(sender.From, row.from);
        EXPECT_EQ(sender.FromName, row.fromName);
        EXPECT_EQ(sender.ReplyTo, row.replyTo);
        EXPECT_EQ(sender.Envelope, row.envelope);
        EXPECT_EQ(sender.Problems, row.problems);
    }
}

TEST(QuizMailTest, DisplayNameIsBounded) {
    // Two bytes that the rows count as one UTF-8 character; u64 holds 64 of them, 128 bytes in
    // all.
    const std::string u = "\xc3\xbc";
    std::string u64;
    for (int i = 0; i < 64; ++i) {
        u64 += u;
    }
    struct Row {
        const char* name;
        std::string text;
        std::string charset;
        std::string want;
    };
    // The limit is 64 characters. For a UTF-8 charset, in either letter case, characters are
    // counted and never split, so 65 of them cut back to 64 whole ones; for another charset bytes
    // are counted, so the same 128 bytes cut to the first 64. A blank at the cut goes too: 63
    // letters, a blank and b cut to the letters and the blank, then the blank is dropped.
    const Row rows[] = {
        {"64 stays", std::string(64, 'a'), "utf-8", std::string(64, 'a')},
        {"65 is cut", std::string(65, 'a'), "utf-8", std::string(64, 'a')},
        {"64 UTF-8 characters stay", u64, "UTF-8", u64},
        {"65 UTF-8 characters are cut whole", u64 + u, "UTF-8", u64},
        {"bytes in another charset", u64, "iso-8859-1", u64.substr(0, 64)},
        {"blanks at the cut go", std::string(63, 'a') + " b", "utf-8", std::string(63, 'a')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> problems;
        EXPECT_EQ(BoundDisplayName(row.text, row.charset, "zdStudentEmail", problems), row.want);
        const std::vector<std::string> cut = {
            "QuizMail: the display name of zdStudentEmail is cut to 64 characters"};
        // A problem naming the field is added only when the name was changed, so untouched rows
        // expect none.
        EXPECT_EQ(problems, row.want == row.text ? std::vector<std::string>() : cut);
    }
}

TEST(QuizMailTest, HeaderLinesOfTheStudent) {
    struct Row {
        const char* name;
        std::string student;
        std::string charset;
        std::string wantFrom;
        std::string wantReplyTo; // "" for no Reply-To line
    };
    // Per the rows: a name needing no quotes stays bare; one with specials is quoted; quotes the
    // student typed come off and are applied again only if needed; a comma becomes a blank.
    // Eight-bit text, and text that looks like an encoded word or a %...% placeholder, is sent as
    // a Q-encoded word in the settings' charset so it reaches the reader as typed. A student
    // address that is not plain leaves only the bare site address in From and no Reply-To.
    const Row rows[] = {
        {"plain name", "Sam Student <s@aol.com>", "iso-8859-1",
         "Sam Student via quiz <t@school.example>", "Reply-To: Sam Student <s@aol.com>"},
        {"bare address", "s@outlook.com", "iso-8859-1",
         "\"s@outlook.com via quiz\" <t@school.example>", "Reply-To: <s@outlook.com>"},
        {"specials quoted", "Sam (year 9) <s@aol.com>", "iso-8859-1",
         "\"Sam (year 9) via quiz\" <t@school.example>", "Reply-To: \"Sam (year 9)\" <s@aol.com>"},
        {"quoted by the student: quoted once", "\"Sam\" <s@aol.com>", "iso-8859-1",
         "Sam via quiz <t@school.example>", "Reply-To: Sam <s@aol.com>"},
        {"quoted with a special", "\"Lee, Sam.\" <s@aol.com>", "iso-8859-1",
         "\"Lee  Sam. via quiz\" <t@school.example>", "Reply-To: \"Lee  Sam.\" <s@aol.com>"},
        {"eight-bit name encoded", "M\xfcller <s@aol.com>", "iso-8859-1",
         "=?iso-8859-1?Q?M=FCller_via_quiz?= <t@school.example>",
         "Reply-To: =?iso-8859-1?Q?M=FCller?= <s@aol.com>"},
        {"an encoded word typed is text", "=?utf-8?Q?Head?= <s@aol.com>", "utf-8",
         "=?utf-8?Q?=3D=3Futf-8=3FQ=3FHead=3F=3D_via_quiz?= <t@school.example>",
         "Reply-To: =?utf-8?Q?=3D=3Futf-8=3FQ=3FHead=3F=3D?= <s@aol.com>"},
        {"a placeholder typed is text", "%SUBJECT% <s@aol.com>", "utf-8",
         "=?utf-8?Q?=25SUBJECT=25_via_quiz?= <t@school.example>",
         "Reply-To: =?utf-8?Q?=25SUBJECT=25?= <s@aol.com>"},
        {"control bytes removed", "Sa\x01m <s@aol.com>", "iso-8859-1",
         "Sam via quiz <t@school.example>", "Reply-To: Sam <s@aol.com>"},
        {"not plain: the bare site address", "Sam <s@>", "iso-8859-1", "<t@school.example>", ""},
    };
    // A one-line template; every other header line of the built mail is added by BuildQuizMail.
    const TStringLines header = {"From: %MAILFROM%"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TQuizSubmission submission;
        // The recipient check is filled in by hand as already allowed, with one address and no
        // display name, so only the student's text varies.
        submission.Recipients.Verdict = TRecipientCheck::TVerdict::Allowed;
        submission.Recipients.Addresses = {"t@school.example"};
        submission.Recipients.Names = {""};
        submission.StudentEmail = row.student;
        TQuizSettings settings = SenderSettings("", "", "");
        settings.Charset = row.charset;
        const TQuizMail mail = BuildQuizMail(header, submission, settings);
        EXPECT_EQ(mail.MailFrom, row.wantFrom);
        EXPECT_EQ(mail.EnvelopeFrom, "t@school.example");
        // With no submission Id the built header is the template line plus Reply-To, Date and
        // Message-ID, so four lines mean a Reply-To at index 1 and three mean none.
        const bool hasReplyTo = mail.Header.size() == 4;
        EXPECT_EQ(hasReplyTo ? mail.Header[1] : std::string(), row.wantReplyTo);
    }
}

TEST(QuizMailTest, SubjectSetting) {
    struct Row {
        const char* name;
        std::string setting;
        std::string want;
    };
    // Placeholders are matched without regard to letter case and every occurrence is replaced;
    // unknown ones stay as typed.
    const Row rows[] = {
        {"none: the quiz name", "", "Fractions"},
        {"quiz and student", "%QUIZ% \xe2\x80\x93 %STUDENT%", "Fractions \xe2\x80\x93 Sam"},
        {"case-blind, every occurrence", "%quiz%/%Quiz% %SCORE%", "Fractions/Fractions 8 of 10"},
        {"student alone", "%STUDENT%", "Sam"},
        {"blanks trimmed", "  %QUIZ%  ", "Fractions"},
        {"nothing left: the quiz name", "%SCORE%", "Fractions"},
        {"unknown placeholders stay", "%QUIZ% %MARK%", "Fractions %MARK%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The %SCORE% row passes a score of one blank: after trimming nothing is left, and an
        // empty subject falls back to the quiz name.
        const std::string score = row.setting == "%SCORE%" ? " " : "8 of 10";
        EXPECT_EQ(QuizMailSubject(row.setting, "Fractions", "Sam", score), row.want);
    }
    // %STUDENT% is the name, else the address; a student's text holding a placeholder stays.
    struct StudentRow {
        std::string student;
        std::string want;
    };
    // The last row shows a student name that reads %QUIZ% inserted as text and not expanded again.
    const StudentRow students[] = {{"Sam Lee <s@aol.com>", "Fractions - Sam Lee"},
                                   {"s@aol.com", "Fractions - s@aol.com"},
                                   {"\"%QUIZ%\" <s@aol.com>", "Fractions - %QUIZ%"}};
    for (const StudentRow& row : students) {
        SCOPED_TRACE(row.student);
        TQuizSubmission submission;
        submission.Recipients.Addresses = {"t@school.example"};
        submission.StudentEmail = row.student;
        submission.QuizName = "Fractions";
        TQuizSettings settings;
        settings.Subject = "%QUIZ% - %STUDENT%";
        // An empty template and default settings are enough here; only the Subject field is
        // compared.
        EXPECT_EQ(BuildQuizMail({}, submission, settings).Subject, row.want);
    }
}

TEST(QuizMailTest, ToListKeepsDisplayNamesAsPhrases) {
    struct Row {
        const char* name;
        std::string recipients;
        std::string want;
    };
    // Each display name is cleaned for the header: control bytes dropped, a name with specials or
    // an at sign quoted with quote and backslash escaped, eight-bit text encoded in the given
    // charset, a name already quoted not quoted twice, a name of control bytes alone left out, and
    // a name over 64 characters cut. An address without a name is written in angle brackets.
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
        {"a quoted name is quoted once", "\"Smith. J\" <t1@example.org>",
         "\"Smith. J\" <t1@example.org>"},
        {"a long name is cut", std::string(70, 'n') + " <t1@example.org>",
         std::string(64, 'n') + " <t1@example.org>"},
    };
    // Every row's addresses are under example.org, so the check allows them all and each row tests
    // only the list text.
    const TRecipientAllowList allow("@example.org");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TRecipientCheck check = CheckRecipients(row.recipients, allow);
        ASSERT_EQ(check.Verdict, TRecipientCheck::TVerdict::Allowed);
        std::vector<std::string> problems;
        const std::string list = QuizMailToList(check, "iso-8859-1", problems);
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
    // The time is printed as given, not shifted, followed by the offset in minutes east of UTC as
    // sign, hours and minutes: 5*60+30 = 330 gives +0530 and -(3*60+30) = -210 gives -0330. The
    // weekday is derived from the date itself.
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
    // Two calls for the same host must differ, so the id does not come from the host alone.
    const std::string a = NewMessageId("quiz.school.example");
    const std::string b = NewMessageId("quiz.school.example");
    EXPECT_NE(a, b);
    // The id is <, 32 lowercase hex digits, @, the host and >; with the 19-character host that
    // makes 54 characters, and the host part starts at index 33.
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

TEST(QuizMailTest, MailCarriesSenderChoiceSubmissionDateAndMessageId) {
    // The three template lines are kept verbatim at the start of the built header.
    const TStringLines header = {"From: %MAILFROM%", "To: %MAILTO%", "Subject: %SUBJECT%"};
    TQuizSubmission submission;
    submission.Recipients =
        CheckRecipients("Teacher <t@school.example>", TRecipientAllowList("@school.example"));
    submission.StudentEmail = "kid@home.example";
    submission.QuizName = "Fractions";
    submission.Body = {"Q1: 3/4"};
    submission.Id = "1765800000.M1P2Q3R00.host";
    // Sender and BounceTo are both set, so From uses the Sender address while the envelope uses
    // BounceTo.
    TQuizSettings settings = SenderSettings("quiz@school.example", "", "bounces@school.example");
    settings.Charset = "utf-8";

    const TQuizMail mail = BuildQuizMail(header, submission, settings);
    // The student gave a bare address, so it becomes the name with ' via quiz', quoted because of
    // its at sign.
    EXPECT_EQ(mail.MailFrom, "\"kid@home.example via quiz\" <quiz@school.example>");
    EXPECT_EQ(mail.EnvelopeFrom, "bounces@school.example");
    EXPECT_EQ(mail.Id, submission.Id);
    EXPECT_EQ(mail.MailTo, "Teacher <t@school.example>");
    // No Subject setting, so the quiz name is used.
    EXPECT_EQ(mail.Subject, "Fractions");
    EXPECT_EQ(mail.Charset, "utf-8");
    EXPECT_EQ(mail.Body, submission.Body);
    // Seven lines: the three of the template, then Reply-To, the submission id line, Date and
    // Message-ID, in that order.
    ASSERT_EQ(mail.Header.size(), 7u);
    EXPECT_EQ(std::vector(mail.Header.begin(), mail.Header.begin() + 3), header);
    EXPECT_EQ(mail.Header[3], "Reply-To: <kid@home.example>");
    EXPECT_EQ(mail.Header[4], "X-Zdmail-Submission: 1765800000.M1P2Q3R00.host");
    EXPECT_TRUE(mail.Header[5].starts_with("Date: ")) << mail.Header[5];
    EXPECT_TRUE(mail.Header[6].starts_with("Message-ID: <")) << mail.Header[6];

    // CC and an attachment are set beforehand to show that LoadQuizMail clears them, so nothing
    // from an earlier use of the sender goes out with this mail.
    TSmtpSendMail sender(nullptr);
    sender.SetMailCC("cc@x.example");
    sender.SetAttachments({"/etc/hostname"});
    LoadQuizMail(mail, sender);
    EXPECT_EQ(sender.MailHeader(), mail.Header);
    EXPECT_EQ(sender.MailFrom(), mail.MailFrom);
    EXPECT_EQ(sender.EnvelopeSender(), "bounces@school.example");
    EXPECT_EQ(sender.EnvelopeId(), submission.Id);
    EXPECT_EQ(sender.MailTo(), mail.MailTo);
    EXPECT_EQ(sender.MailSubject(), "Fractions");
    EXPECT_EQ(sender.HeaderCharset(), "utf-8");
    EXPECT_EQ(sender.MailBody(), submission.Body);
    EXPECT_EQ(sender.MailCC(), "");
    EXPECT_TRUE(sender.Attachments().empty());

    // No id: no line for it.
    submission.Id.clear();
    // Date moves up to index 4 and six lines remain.
    const TQuizMail bare = BuildQuizMail(header, submission, settings);
    EXPECT_EQ(bare.Header.size(), 6u);
    EXPECT_EQ(bare.Header[4].rfind("Date: ", 0), 0u);
}

} // namespace
} // namespace zd
