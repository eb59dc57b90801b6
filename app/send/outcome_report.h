// The outcomes of a send: their texts, how a failure counts, and the report that shows each
// outcome in a box and counts it.
#pragma once

#include <string_view>

#include "app/report/exit_status.h"
#include "app/report/message_boxes.h"
#include "smtp/smtp_client.h"

// Outcome texts (Windows-1252).
inline constexpr std::string_view ConnectionFailedMessage = "Impossible d'ouvrir une connexion avec ce serveur";
inline constexpr std::string_view SendFailedMessage = "Echec lors de l'envoi du message";
// "Echec lors de l'envoi du message N° " and the message's number.
inline constexpr std::string_view NumberedSendFailedMessage = "Echec lors de l'envoi du message N\xB0 ";
// "Le message a été envoyé"
inline constexpr std::string_view MessageSentMessage = "Le message a \xE9t\xE9 envoy\xE9";
inline constexpr std::string_view SendErrorMessage = "Erreur lors de l'envoi";
// "Le serveur n'offre pas SMTPUTF8, nécessaire à une adresse dont la partie avant @ n'est pas
// en ASCII : rien n'a été envoyé"
inline constexpr std::string_view NoSmtpUtf8Message =
    "Le serveur n'offre pas SMTPUTF8, n\xE9" "cessaire \xE0 une adresse dont la partie avant @ n'est pas "
    "en ASCII : rien n'a \xE9t\xE9 envoy\xE9";

// What a send did; a caller that must tell a scheduler (the exit status) reads it.
struct SendOutcome {
  int sent = 0;       // messages the server accepted
  int failed = 0;     // messages not sent
  int permanent = 0;  // of those, the ones that failed for good (ClassifyFailure)
  int queued = 0;     // messages not sent but queued for later delivery: no failure
  bool Failed() const { return failed > 0; }
  // ExitSuccess, ExitSendFailed when any failure is permanent, else ExitTemporaryFailure.
  int ExitStatus() const {
    if (failed == 0) return ExitSuccess;
    return permanent > 0 ? ExitSendFailed : ExitTemporaryFailure;
  }
  SendOutcome& operator+=(const SendOutcome& other) {
    sent += other.sent;
    failed += other.failed;
    permanent += other.permanent;
    queued += other.queued;
    return *this;
  }
};

// How a failure of the client counts, from its kind alone: a 4xx reply, the network, a
// time-out and an abort (the run ending) are temporary; a 5xx reply, TLS (a refused
// certificate) and a local refusal (bad input) are permanent, and so is a failure of no kind.
FailureClass ClassifyFailure(TSmtpFailureKind kind);

// Shows the outcomes and counts them. A reason comes from the server or the client: it is
// shown on the line under the text, as what its bytes are, its control characters escaped.
class OutcomeReport {
 public:
  // A success is shown only when parameterCount is not the batch count.
  OutcomeReport(MessageBoxes& boxes, int parameterCount);

  void Sent();
  void Failed(const MessageText& text, FailureClass kind, int count = 1);
  // The client's failure: its text on the line under text, counted by its kind.
  void Failed(std::string_view text, const TCustomSmtpClient& client);
  void Failed(std::string_view text, std::string_view reason, FailureClass kind, int count = 1);
  // count messages kept in the queue, to be sent later: shown, not failed.
  void Queued(const MessageText& text, int count);
  const SendOutcome& Outcome() const { return outcome_; }

 private:
  MessageBoxes& boxes_;
  bool showSuccess_;
  SendOutcome outcome_;
};
