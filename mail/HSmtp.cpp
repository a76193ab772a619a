/*
 * Keeps the process-wide default mail host behind a mutex and supplies the default header
 * template, the permanence test for an outcome, and the sender's constructor and list setters. The
 * constructor reads the default host once, so SetDefaultRemoteHost reaches only senders created
 * afterwards.
 */
#include "mail/HSmtp.h"

#include <mutex>

namespace zd {

namespace {

std::mutex DefaultHostLock;
// The function-local static is built on first use; callers reach it only while holding
// DefaultHostLock.
std::string& DefaultHostSetting() {
    static std::string host = DefaultMailHost;
    return host;
}

const TStringLines& DefaultHeaderTemplate() {
    static const TStringLines lines = {
        "From: %MAILFROM%",
        "To: %MAILTO%",
        "CC: %MAILCC%",
        "BCC: %MAILBCC%",
        "Subject: %SUBJECT% ",
        "Mime-Version: 1.0",
        "Content-Type: text/plain; charset=iso-8859-1",
    };
    return lines;
}

} // namespace

bool TSmtpOutcome::Permanent() const noexcept {
    const bool refusableStep = Step == TSmtpStep::MailFrom || Step == TSmtpStep::Rcpt ||
                               Step == TSmtpStep::Data || Step == TSmtpStep::EndOfData;
    // Example: Rejected with 550 at Rcpt is permanent; 554 at Greeting, or a Timeout at Data, is
    // not.
    return Failure == TSmtpFailure::Rejected && refusableStep && ReplyCode >= 500 &&
           ReplyCode <= 599;
}

std::string DefaultRemoteHost() {
    const std::lock_guard guard(DefaultHostLock);
    // Returns a copy taken under the lock, so a concurrent SetDefaultRemoteHost cannot change it
    // mid-read.
    return DefaultHostSetting();
}

void SetDefaultRemoteHost(std::string host) {
    const std::lock_guard guard(DefaultHostLock);
    DefaultHostSetting() = std::move(host);
}

TSmtpSendMail::TSmtpSendMail(TComponent* owner)
    : TTCPClient(owner)
    , FMailHeader(DefaultHeaderTemplate()) {
    FRemotePort = "25";
    FRemoteHost = DefaultRemoteHost();
}

TSmtpSendMail::~TSmtpSendMail() = default;

void TSmtpSendMail::SetAttachments(const TStringLines& lines) {
    FAttachments = lines;
}

void TSmtpSendMail::SetMailBody(const TStringLines& lines) {
    FMailBody = lines;
}

void TSmtpSendMail::SetMailHeader(const TStringLines& lines) {
    FMailHeader = lines;
}

} // namespace zd
