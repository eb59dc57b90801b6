#include "app/send/prepared_body.h"

#include <optional>
#include <utility>

#include "app/files/body_stream.h"
#include "app/files/line_splitter.h"
#include "app/request/message_request.h"
#include "app/send/watchdog.h"
#include "app/text/outgoing_text.h"

namespace {

// A body stream is read through for what it holds, then from its start again: once when it is
// ASCII (the common case), line by line after that when it is not.
TextSurvey SurveyStream(BodyStream& stream) {
  TextSurvey survey;
  // Only a line longer than the wire takes changes how the body goes.
  if (const auto longest = stream.LongestAsciiLine(MaxWireLineBytes)) {
    survey.AddAsciiLines(*longest);
  } else {
    stream.Restart();
    stream.ReadRestLines([&survey](std::string_view line) { survey.Add(line); });
  }
  stream.Restart();
  return survey;
}

// Standard input is read to its end here, before the send starts: the watchdog waits meanwhile.
std::unique_ptr<BodyStream> OpenBodyFile(const std::string& fileName, const BatchRun* batch) {
  if (!batch || fileName != "-") return BodyStream::OpenFile(fileName);
  std::optional<ProgressWatchdog::Pause> pause;
  if (batch->watchdog) pause.emplace(*batch->watchdog);
  return BodyStream::OpenStandardInput();
}

}  // namespace

PreparedBody PrepareBody(const std::string& body, const BatchRun* batch, TSyncSmtpCli& client) {
  client.MailMessage().clear();
  PreparedBody prepared;
  TextSurvey survey;
  if (const auto fileName = FileNameAfterPrefix(body, 'f')) {
    std::unique_ptr<BodyStream> stream = OpenBodyFile(*fileName, batch);
    survey = SurveyStream(*stream);
    prepared.streamed = std::make_unique<StreamedBody>(std::move(stream), client);
    prepared.charset = survey.Charset();
  } else {
    LabelledText typed = TypedText(body);
    client.MailMessage() = SplitLines(typed.bytes);
    survey = SurveyOf(client.MailMessage());
    prepared.charset = std::move(typed.charset);
  }
  prepared.eightBit = survey.HoldsEightBit();
  prepared.longLine = survey.LongestLine() > MaxWireLineBytes;
  return prepared;
}

TSmtpDefaultEncoding BodyEncodingFor(const PreparedBody& body, const TSyncSmtpCli& client) {
  if (body.longLine) return smtpEncQuotedPrintable;
  if (!body.eightBit) return smtpEnc7bit;
  return client.ServerOffers("8BITMIME") ? smtpEnc8bit : smtpEncQuotedPrintable;
}

