#include "app/send/recipients.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/report/message_text.h"
#include "app/request/message_request.h"
#include "app/text/outgoing_text.h"
#include "smtp/smtp_address.h"

namespace {

// Whether text, written without angle brackets or quotes, starts with an address and goes on
// with more: "a@b c@d", "bob@example.org NOTIFY=SUCCESS". The client would take the first word
// for a display name and send what follows as the mailbox, which is not what was meant.
bool HoldsMoreThanOneAddress(const std::string& text, const ParsedAddress& parsed) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos || text[start] == '"' || text[start] == '\'') return false;
  return text.find('<') == std::string::npos && parsed.displayName.find('@') != std::string::npos &&
         parsed.mailbox != parsed.displayName;
}

// "(ligne N du fichier "name")"
std::string FileLineText(std::size_t lineNumber, const std::string& fileName) {
  return " (ligne " + std::to_string(lineNumber) + " du fichier \"" + fileName + "\")";
}

[[noreturn]] void ThrowNoAddress(const std::string& fileName) {
  throw std::runtime_error("Le fichier de destinataires \"" + ShownParameter(fileName) +
                           "\" ne contient aucune adresse");
}

}  // namespace

// "500 Mailbox "..." refused: <why>" when text's mailbox cannot go into the envelope, as the
// client itself would refuse it, or when the text holds more than one address; nothing when
// it can go.
std::optional<std::string> EnvelopeFault(const std::string& text) {
  const ParsedAddress parsed = ParseAddress(text);
  std::string fault = EnvelopeMailboxFault(parsed.mailbox);
  if (fault.empty() && HoldsMoreThanOneAddress(text, parsed))
    fault = "the text \"" + text + "\" holds more than an address";
  if (fault.empty()) return std::nullopt;
  return "500 Mailbox \"" + parsed.mailbox + "\" refused: " + fault;
}

// A line of an address file (its bytes, UTF-8 or Windows-1252) as it goes out.
OutgoingAddress AddressOfFileLine(const std::string& line) { return OutgoingAddressOf(FileTextAsUtf8(line)); }

bool CanCarry(bool needsSmtpUtf8, const TSyncSmtpCli& client) {
  return !needsSmtpUtf8 || client.ServerOffers("SMTPUTF8");
}


namespace {

// A "-x" file: every address, at most MaxRecipientsPerMessage, each checked.
Recipients AllOfFile(const std::string& fileName) {
  Recipients recipients;
  recipients.fileName = fileName;
  const std::string shownName = ShownParameter(fileName);
  AddressFileReader reader(fileName);
  while (auto line = reader.Next()) {
    if (recipients.envelope.size() == MaxRecipientsPerMessage)
      throw std::runtime_error("Le fichier de destinataires \"" + shownName + "\" contient plus de " +
                               std::to_string(MaxRecipientsPerMessage) +
                               " adresses : un message en a " + std::to_string(MaxRecipientsPerMessage) +
                               " au plus (-y envoie un message par adresse)");
    OutgoingAddress address = AddressOfFileLine(line->text);
    if (!recipients.fault) {
      if (auto fault = EnvelopeFault(address.text))
        recipients.fault = *fault + FileLineText(line->lineNumber, shownName);
    }
    recipients.envelope.push_back(std::move(address));
  }
  if (recipients.envelope.empty()) ThrowNoAddress(fileName);
  return recipients;
}

// Whether an address of the file needs SMTPUTF8, so that the session must open with EHLO.
// Reading the file through costs little beside a message; an address without an A-label fails
// its own message later.
bool AnyAddressOfFileNeedsSmtpUtf8(const std::string& fileName) {
  AddressFileReader reader(fileName);
  while (const auto line = reader.Next()) {
    try {
      if (AddressOfFileLine(line->text).needsSmtpUtf8) return true;
    } catch (const AddressError&) {
    }
  }
  return false;
}

}  // namespace

Recipients RecipientsOf(const std::string& recipient) {
  if (const auto fileName = FileNameAfterPrefix(recipient, 'x')) return AllOfFile(*fileName);
  Recipients recipients;
  if (const auto fileName = FileNameAfterPrefix(recipient, 'y')) {
    recipients.fileName = *fileName;
    recipients.oneMessageEach = std::make_unique<AddressFileReader>(*fileName);
    recipients.firstEach = recipients.oneMessageEach->Next();
    if (!recipients.firstEach) ThrowNoAddress(*fileName);
    recipients.eachNeedsSmtpUtf8 = AnyAddressOfFileNeedsSmtpUtf8(*fileName);
    return recipients;
  }
  recipients.envelope = {OutgoingAddressOf(recipient)};
  recipients.fault = EnvelopeFault(recipients.envelope.front().text);
  return recipients;
}

