/*
 * Carries a quiz mail from its composition to a verdict. DeliverQuizMail builds the spool record,
 * stores it claimed through StoreForRequest, sends once, and lets RequestOutcome delete, keep or
 * fail the file and word the log line. SpoolQuizMailForLater stores and syncs the file first, then
 * returns a closure that makes the same single attempt through Attempt. The results store hears
 * the first state through KeepMailResult and a later change through KeepMailChange.
 */
#include "app/MailSecurity.h"
#include "app/QuizSettings.h"
#include "app/ResultsKeep.h"
#include "app/Spool.h"
#include "app/SpoolParts.h"
#include "mail/HSockets.h"

#include <memory>

namespace zd {

using spool_parts::Attempt;
using spool_parts::FailureText;

namespace spool_parts {

// Joins with commas and no spaces: {"a@x","b@y"} gives "a@x,b@y", and an empty list gives "".
std::string JoinRecipients(const std::vector<std::string>& recipients) {
    std::string list;
    for (const std::string& address : recipients) {
        list += (list.empty() ? "" : ",") + address;
    }
    return list;
}

// One attempt at `record` with the settings' server; the outcome of the send.
TSmtpOutcome Attempt(const TSpoolRecord& record, const std::string& id,
                     const TQuizSettings& settings, const std::string& programDir) {
    TSmtpSendMail mail(nullptr);
    ApplyServerSettings(settings, programDir, mail);
    // The envelope sender as the request chose it; the message holds the header it wrote.
    mail.SetMailFrom(record.Sender);
    mail.SetEnvelopeId(id);
    mail.SetMailTo(JoinRecipients(record.Recipients));
    // The stored text is sent as it is and never composed again, so every retry carries the same
    // headers and the same id as the first attempt.
    mail.SetPreparedMessage(record.Message);
    try {
        mail.SendMail(settings.MailTimeout);
    } catch (const std::exception&) {
        // The outcome records the error; the mail stays for a mended setting.
    }
    return mail.Outcome();
}

std::string FailureText(const TSmtpOutcome& outcome, const TQuizSettings& settings) {
    return DeliveryFailureText(outcome, settings.SMTP, settings.RemotePort, settings.MailTimeout);
}

} // namespace spool_parts

void ApplyServerSettings(const TQuizSettings& settings, const std::string& programDir,
                         TSmtpSendMail& mail) {
    mail.SetRemoteHost(settings.SMTP);
    mail.SetRemotePort(settings.RemotePort);
    ApplyMailSecurity(settings, programDir, mail);
}

namespace {

// Returns the claimed file, or nothing with lostBecause set to the words the log line will give if
// the send then fails; a failed store is logged here and the mail is still sent.
std::optional<TSpoolClaim> StoreForRequest(const TSpoolRecord& record, const std::string& id,
                                           const std::string& spoolDir, const TSpoolLog& log,
                                           std::string& lostBecause) {
    if (spoolDir.empty()) {
        lostBecause = "the spool is off (SpoolDir=none), so this result is lost";
        return std::nullopt;
    }
    try {
        TSpool spool(spoolDir);
        return spool.Store(record, id);
    } catch (const Exception& error) {
        // Only Exception is caught here; any other std::exception reaches DeliverQuizMail's outer
        // catch, which logs the result as lost.
        log("Main: mail not spooled: " + ShowLogText(error.Message()) + "; sent without it");
    }
    lostBecause = "the spool could not be written, so this result is lost";
    return std::nullopt;
}

// The submission's outcome for its log line, and where the mail is.
struct TRequestOutcome {
    std::string Text;
    TDeliveryVerdict Verdict = TDeliveryVerdict::Lost;
    bool GivenUp = false; // in failed/
};

// The results store's word for where the mail is.
TResultOutcome StoredOutcome(const TRequestOutcome& outcome) {
    // Lost also maps to Waiting, but DeliverQuizMail stores nothing for Lost, and the later
    // delivery skips Waiting, so neither records it.
    if (outcome.Verdict == TDeliveryVerdict::Delivered) {
        return TResultOutcome::Delivered;
    }
    return outcome.GivenUp ? TResultOutcome::Failed : TResultOutcome::Waiting;
}

constexpr std::string_view AskedAgain = "; the student is asked to send it again (503)";

// Accepted deletes the file. Without a claim, a failure is Lost. A permanent refusal goes to
// failed/, and any other failure stays in new/. When that rewrite throws, a plain Sync still earns
// Spooled, because the file in new/ is complete; only a failed sync makes it Lost.
TRequestOutcome RequestOutcome(const TSmtpOutcome& outcome, const TQuizSettings& settings,
                               std::optional<TSpoolClaim>& claim, TSpoolRecord& record,
                               const std::string& spoolDir, const std::string& lostBecause) {
    using enum TDeliveryVerdict;
    if (outcome.Accepted) {
        if (claim) {
            try {
                claim->Delete();
            } catch (const Exception& error) {
                // Still Delivered: the server has the mail, and a flush will send the leftover
                // file again, so delivery is at least once.
                return {"delivered; but its spool file stays (" + ShowLogText(error.Message()) +
                            ") and will be sent again",
                        Delivered};
            }
        }
        return {"delivered", Delivered};
    }
    const std::string reason = FailureText(outcome, settings);
    if (!claim) {
        return {"not delivered: " + reason + "; " + lostBecause + std::string(AskedAgain), Lost};
    }
    // One because this was the request's only try; NextAttempt stays equal to Created, so the next
    // flush finds the file due.
    record.Attempts = 1;
    record.LastReason = reason;
    try {
        if (outcome.Permanent()) {
            claim->MoveToFailed(record);
            return {"refused: " + reason + "; moved to " + spoolDir + "/failed/", Spooled, true};
        }
        // Due at once: the next flush tries it.
        claim->Keep(record);
    } catch (const Exception& error) {
        // The file in new/ is complete all the same; only its notes are older.
        try {
            claim->Sync();
        } catch (const Exception&) {
            // Not on the disk for sure: a crash could take it, and the student would have been
            // thanked for nothing.
            return {"not delivered: " + reason + "; its spool file could not be synced (" +
                        ShowLogText(error.Message()) + "), so this result may be lost" +
                        std::string(AskedAgain),
                    Lost};
        }
        return {"not delivered: " + reason + "; kept in the spool (its notes not updated: " +
                    ShowLogText(error.Message()) + ")",
                Spooled};
    }
    return {"not delivered yet: " + reason + "; kept in the spool for the next flush", Spooled};
}

// The spool's record of a submission whose mail is composed, due at once.
TSpoolRecord SpoolRecordOf(TSmtpSendMail& mail, const TSubmissionInfo& submission) {
    TSpoolRecord record;
    record.Created = UnixNow();
    record.NextAttempt = record.Created;
    record.QuizName = submission.QuizName;
    record.Student = submission.Student;
    record.Sender = mail.EnvelopeSender();
    record.Recipients = submission.Recipients;
    record.Message = mail.ComposeMessage();
    return record;
}

} // namespace

TDeliveryVerdict DeliverQuizMail(TSmtpSendMail& mail, const TSubmissionInfo& submission,
                                 const TQuizSettings& settings, const std::string& programDir,
                                 const TSpoolLog& log) {
    try {
        TSpoolRecord record = SpoolRecordOf(mail, submission);

        const std::string spoolDir = SpoolDirectory(settings, programDir);
        std::string lostBecause;
        std::optional<TSpoolClaim> claim =
            StoreForRequest(record, mail.EnvelopeId(), spoolDir, log, lostBecause);

        // The very text that was just composed and spooled is the one sent, so the spooled copy
        // and the delivered one match byte for byte.
        mail.SetPreparedMessage(record.Message);
        try {
            mail.SendMail(settings.MailTimeout);
        } catch (const std::exception&) {
            // Recorded in the outcome.
        }
        const TRequestOutcome outcome =
            RequestOutcome(mail.Outcome(), settings, claim, record, spoolDir, lostBecause);
        log(SubmissionLogLine(claim ? claim->Id() : std::string(), submission, outcome.Text));
        // A lost result is sent again by the student; kept, it would be there twice.
        if (submission.Result && claim && outcome.Verdict != TDeliveryVerdict::Lost) {
            KeepMailResult(settings, programDir, *submission.Result, claim->Id(),
                           StoredOutcome(outcome), outcome.Text, log);
        }
        return outcome.Verdict;
    } catch (const std::exception& error) {
        // Anything thrown outside the send ends here, for example while composing: one log line
        // with no id, and the verdict Lost.
        log(SubmissionLogLine({}, submission,
                              "not delivered: " + ShowLogText(error.what()) +
                                  "; this result is lost" + std::string(AskedAgain)));
    }
    return TDeliveryVerdict::Lost;
}

std::optional<std::function<void()>> SpoolQuizMailForLater(TSmtpSendMail& mail,
                                                           const TSubmissionInfo& submission,
                                                           const TQuizSettings& settings,
                                                           const std::string& programDir,
                                                           const TSpoolLog& log) {
    const std::string spoolDir = SpoolDirectory(settings, programDir);
    if (spoolDir.empty()) {
        return std::nullopt;
    }
    try {
        TSpoolRecord record = SpoolRecordOf(mail, submission);
        TSpool spool(spoolDir);
        // Shared, since a std::function must be copyable; only the delivery uses it.
        auto claim =
            std::make_shared<std::optional<TSpoolClaim>>(spool.Store(record, mail.EnvelopeId()));
        try {
            (*claim)->Sync();
        } catch (const Exception&) {
            // Not to be sent twice: the caller's delivery spools it afresh.
            (*claim)->Delete();
            throw;
        }
        if (submission.Result) {
            KeepMailResult(settings, programDir, *submission.Result, (*claim)->Id(),
                           TResultOutcome::Waiting, "kept in the spool for delivery", log);
        }
        // The captures are copies, so the closure outlives the request. It is mutable because
        // RequestOutcome rewrites record and works on the claim.
        return [claim, record, submission, settings, programDir, spoolDir, log]() mutable {
            const std::string id = (*claim)->Id();
            const TSmtpOutcome outcome = Attempt(record, id, settings, programDir);
            const TRequestOutcome result =
                RequestOutcome(outcome, settings, *claim, record, spoolDir, std::string());
            // Dropping the claim lets go of the file's lock before logging, so a kept file is free
            // for the next flush's Claim.
            claim->reset();
            log(SubmissionLogLine(id, submission, result.Text));
            // Waiting was already stored before the closure was returned, so only Delivered or
            // Failed is reported as a change.
            if (submission.Result && StoredOutcome(result) != TResultOutcome::Waiting) {
                KeepMailChange(settings, programDir, id, StoredOutcome(result), result.Text, log);
            }
        };
    } catch (const std::exception& error) {
        log("Main: mail not spooled for later delivery: " + ShowLogText(error.what()) +
            "; sent at once");
    }
    return std::nullopt;
}
} // namespace zd
