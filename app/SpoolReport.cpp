// The spool's log texts: what became of a quiz mail, in words the teacher or the administrator
// can act on.

#include "app/Spool.h"
#include "mail/HSockets.h"

namespace zd {

namespace {

// A server reply or a form's text is cut here: the log line must stay readable.
constexpr std::size_t MaxShownText = 300;

// Where in the dialogue a time-out or a close happened.
std::string AtStep(TSmtpStep step) {
    // Each enum value has its own phrase; the empty return after the switch is reached only by a
    // value outside the enum.
    switch (step) {
    case TSmtpStep::Connect:
        return "while connecting";
    case TSmtpStep::Greeting:
        return "at the greeting";
    case TSmtpStep::Helo:
        return "at HELO";
    case TSmtpStep::Ehlo:
        return "at EHLO";
    case TSmtpStep::Tls:
        return "while starting TLS";
    case TSmtpStep::Auth:
        return "at the login (AUTH)";
    case TSmtpStep::MailFrom:
        return "at MAIL FROM";
    case TSmtpStep::Rcpt:
        return "at RCPT TO";
    case TSmtpStep::Data:
        return "at DATA";
    case TSmtpStep::EndOfData:
        return "at the end of the data";
    case TSmtpStep::Quit:
        return "at QUIT";
    }
    return {};
}

// What the server was answering when it refused.
std::string StepCommand(TSmtpStep step) {
    // Connect and Greeting share "the connection", because no command has been sent yet at either
    // step.
    switch (step) {
    case TSmtpStep::Connect:
    case TSmtpStep::Greeting:
        return "the connection";
    case TSmtpStep::Helo:
        return "HELO";
    case TSmtpStep::Ehlo:
        return "EHLO";
    case TSmtpStep::Tls:
        return "STARTTLS";
    case TSmtpStep::Auth:
        return "the login (AUTH)";
    case TSmtpStep::MailFrom:
        return "the sender (MAIL FROM)";
    case TSmtpStep::Rcpt:
        return "a recipient (RCPT TO)";
    case TSmtpStep::Data:
        return "DATA";
    case TSmtpStep::EndOfData:
        return "the message";
    case TSmtpStep::Quit:
        return "QUIT";
    }
    return {};
}

// The lines of a multi-line reply, joined by one blank.
std::string OneLine(std::string_view text) {
    // A CR just before an LF is dropped, and every other CR or LF becomes a blank. So
    // "250-a\r\n250 b\r\n" becomes "250-a 250 b ", which the trim turns into "250-a 250 b".
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        line += (c == '\r' || c == '\n') ? ' ' : c;
    }
    return Trim(line);
}

std::string Server(const std::string& host, const std::string& port) {
    // Host and port go through ShowLogText like any other outside value, so odd bytes in the
    // settings cannot break the log line.
    return "the mail server " + ShowLogText(host) + " port " + ShowLogText(port);
}

std::string ConnectFailureText(const TSmtpOutcome& outcome, const std::string& host,
                               const std::string& port, std::int32_t seconds) {
    // Called only for failures at the Connect step; each failure kind is mapped to the zdmail.ini
    // setting that the text names.
    switch (outcome.Failure) {
    case TSmtpFailure::HostNotFound:
        if (Trim(host).empty()) {
            return "SMTP in zdmail.ini names no mail server";
        }
        return "the mail server name \"" + ShowLogText(host) +
               "\" (SMTP in zdmail.ini) does not resolve";
    case TSmtpFailure::Refused:
        return Server(host, port) +
               " refused the connection (is it running? are SMTP and RemotePort in zdmail.ini "
               "right?)";
    case TSmtpFailure::NoConnection:
        return "no connection to " + Server(host, port) + ": " +
               TCustomCGISocket::ErrorTextOf(outcome.SocketError) + " (error " +
               std::to_string(outcome.SocketError) + ")";
    case TSmtpFailure::Timeout:
        // A time-out with WsaTryAgain is read as a name lookup that got no answer, so the text
        // points at the server name rather than the connection.
        if (outcome.SocketError == WsaTryAgain) {
            return "the name servers gave no answer for the mail server name \"" +
                   ShowLogText(host) + "\" (SMTP in zdmail.ini) within " + std::to_string(seconds) +
                   " s (MailTimeout)";
        }
        return "no connection to " + Server(host, port) + " within " + std::to_string(seconds) +
               " s";
    case TSmtpFailure::Error:
        // An Error at Connect is taken to mean that RemotePort could not be turned into a port,
        // and the text says so.
        if (Trim(port).empty()) {
            return "RemotePort in zdmail.ini is empty";
        }
        return "RemotePort \"" + ShowLogText(port) +
               "\" in zdmail.ini is neither a port number nor a service name";
    default:
        return "no connection to " + Server(host, port);
    }
}

} // namespace

// The text is cut at 300 bytes before escaping, and "..." marks the cut. Each control byte becomes
// \xHH, and a backslash goes before '"' and '\', so a value stays on one line and cannot close the
// quotes it is shown in. Example: a 400-byte reply shows its first 300 bytes plus "...", and each
// control byte among them grows to four.
std::string ShowLogText(std::string_view text) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : text.substr(0, MaxShownText)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += "\\x";
            shown += Hex[byte >> 4];
            shown += Hex[byte & 15];
        } else if (c == '"' || c == '\\') {
            shown += '\\';
            shown += c;
        } else {
            shown += c;
        }
    }
    if (text.size() > MaxShownText) {
        shown += "...";
    }
    return shown;
}

std::string DeliveryFailureText(const TSmtpOutcome& outcome, const std::string& host,
                                const std::string& port, std::int32_t seconds) {
    // Insecure is checked before the step, so a certificate failure at any step, Connect included,
    // shows the sender's own reply text.
    if (outcome.Failure == TSmtpFailure::Insecure) {
        // The sender's own words: which certificate check failed, what the server left out.
        return "no mail sent to " + Server(host, port) + ": " + ShowLogText(OneLine(outcome.Reply));
    }
    if (outcome.Step == TSmtpStep::Connect) {
        return ConnectFailureText(outcome, host, port, seconds);
    }
    switch (outcome.Failure) {
    case TSmtpFailure::Timeout:
        return "no answer from " + Server(host, port) + " within " + std::to_string(seconds) +
               " s (MailTimeout) " + AtStep(outcome.Step);
    case TSmtpFailure::Closed:
        return Server(host, port) + " closed the connection " + AtStep(outcome.Step);
    case TSmtpFailure::Rejected:
        // A negative ReplyCode means the answer could not be read as an SMTP reply, so the text
        // shows the raw answer instead of calling it a rejection.
        if (outcome.ReplyCode < 0) {
            return Server(host, port) + " answered " + StepCommand(outcome.Step) +
                   " with something that is not an SMTP reply: \"" +
                   ShowLogText(OneLine(outcome.Reply)) + "\"";
        }
        return Server(host, port) + " rejected " + StepCommand(outcome.Step) + " with \"" +
               ShowLogText(OneLine(outcome.Reply)) + "\"";
    case TSmtpFailure::Error:
        return "the mail could not be sent: " + ShowLogText(OneLine(outcome.Reply));
    default:
        return "the mail was not delivered " + AtStep(outcome.Step);
    }
}

std::string SubmissionLogLine(std::string_view id, const TSubmissionInfo& submission,
                              std::string_view outcome) {
    // Recipients are joined with "," and no blank, then shown escaped as one value. outcome is
    // appended as given, without ShowLogText.
    std::string recipients;
    for (const std::string& address : submission.Recipients) {
        recipients += (recipients.empty() ? "" : ",") + address;
    }
    // An empty id marks a mail that never reached the spool.
    return "Main: quiz mail " + (id.empty() ? std::string("(not spooled)") : std::string(id)) +
           ": quiz \"" + ShowLogText(submission.QuizName) + "\", student \"" +
           ShowLogText(submission.Student) + "\", to " + ShowLogText(recipients) + ": " +
           std::string(outcome);
}

std::string RefusedSubmissionLogLine(std::string_view quizName, std::string_view student,
                                     std::string_view recipients, std::string_view reason) {
    // Uses the same line prefix as SubmissionLogLine. The recipients arrive as one raw string and
    // are shown escaped, while reason is appended as given.
    return "Main: quiz mail not built: quiz \"" + ShowLogText(quizName) + "\", student \"" +
           ShowLogText(student) + "\", to \"" + ShowLogText(recipients) +
           "\": refused: " + std::string(reason);
}

} // namespace zd
