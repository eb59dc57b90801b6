// Composition of the message header: a table of header steps, walked in order, each writing its
// line when its condition holds; the date, the zone and the message identifier.
#include "smtp/smtp_header.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "mime/mime_utils.h"
#include "smtp/smtp_address.h"
#include "smtp/smtp_client_private.h"
#include "smtp/smtp_strings.h"

namespace {

using smtp_strings::ByteSetOf;
using smtp_strings::Trim;

constexpr std::string_view kMailerLine = "X-Mailer: Quillpost SMTP Component V2.50";
constexpr int kFoldColumn = 76;
constexpr int kSubjectWordColumn = 66;
// RFC 5322 3.3: the zone of a time whose offset from UTC is not known.
constexpr std::string_view kUnknownZone = "-0000";

bool IsBlank(std::string_view text) { return Trim(text).empty(); }

// --- The header steps ----------------------------------------------------------------------------

enum class HeaderRule { Address, Subject, Fixed, ContentType, Date, Priority, MessageId };

struct HeaderStep {
  HeaderRule rule;
  std::string_view name;  // the field name without its colon; Fixed: the whole line
  std::string HeaderInput::*value = nullptr;     // Address: the property
  std::string HeaderInput::*fallback = nullptr;  // Address: written instead when value is blank
  bool HeaderInput::*onlyWhen = nullptr;         // the line is written only when this is set
};

// The header block, in sending order.
const HeaderStep kHeaderSteps[] = {
    {HeaderRule::Address, "Reply-To", &HeaderInput::replyTo},
    {HeaderRule::Address, "Return-Path", &HeaderInput::returnPath},
    {HeaderRule::Address, "From", &HeaderInput::from},
    {HeaderRule::Address, "To", &HeaderInput::to},
    {HeaderRule::Address, "Cc", &HeaderInput::cc},
    {HeaderRule::Subject, "Subject"},
    {HeaderRule::Address, "Sender", &HeaderInput::sender, &HeaderInput::from},
    {HeaderRule::Fixed, "Mime-Version: 1.0"},
    {HeaderRule::ContentType, "Content-Type"},
    {HeaderRule::Date, "Date"},
    {HeaderRule::Priority, "X-Priority"},
    {HeaderRule::MessageId, "Message-ID"},
    {HeaderRule::Address, "Disposition-Notification-To", &HeaderInput::from, nullptr,
     &HeaderInput::confirmReceipt},
    {HeaderRule::Fixed, kMailerLine},
};

struct PriorityLines {
  std::string_view priority;
  std::string_view msMailPriority;
};

// Indexed by TSmtpPriority; the X-Priority value is the ordinal.
constexpr PriorityLines kPriorityLines[] = {
    {},
    {"Priority: urgent", "X-MSMail-Priority: High"},
    {"Priority: urgent", "X-MSMail-Priority: High"},
    {"Priority: Normal", "X-MSMail-Priority: Normal"},
    {"Priority: non-urgent", "X-MSMail-Priority: Low"},
    {"Priority: non-urgent", "X-MSMail-Priority: Low"},
};

class HeaderWriter {
 public:
  HeaderWriter(const HeaderInput& input, std::vector<std::string>& lines)
      : in_(input), lines_(lines) {}

  void Write(const HeaderStep& step) {
    switch (step.rule) {
      case HeaderRule::Address: WriteAddress(step); break;
      case HeaderRule::Subject: WriteSubject(); break;
      case HeaderRule::Fixed: lines_.emplace_back(step.name); break;
      case HeaderRule::ContentType:
        lines_.push_back("Content-Type: " + in_.contentTypeText + "; charset=\"" + in_.charSet +
                         "\"");
        break;
      case HeaderRule::Date: lines_.push_back("Date: " + in_.date); break;
      case HeaderRule::Priority: WritePriority(); break;
      case HeaderRule::MessageId: lines_.push_back("Message-ID: <" + in_.messageId + ">"); break;
    }
  }

 private:
  // Values go out as typed (trimmed) unless header words must be encoded or lines folded.
  bool Plain() const { return in_.allow8bitChars && !in_.foldHeaders; }

  void WriteAddress(const HeaderStep& step) {
    if (step.onlyWhen && !(in_.*step.onlyWhen)) return;
    const std::string* value = &(in_.*step.value);
    if (IsBlank(*value)) {
      if (!step.fallback || IsBlank(in_.*step.fallback)) return;
      value = &(in_.*step.fallback);
    }
    if (Plain()) {
      lines_.push_back(std::string(step.name) + ": " + std::string(Trim(*value)));
      return;
    }
    AddAddressHeader(lines_, std::string(step.name) + ":", *value, in_.encLetter, in_.charSet,
                     in_.allow8bitChars, in_.foldHeaders);
  }

  void WriteSubject() {
    if (Plain()) {
      lines_.push_back("Subject: " + std::string(Trim(in_.subject)));
    } else if (!in_.allow8bitChars && HasUnsafeChars(in_.subject)) {
      lines_.push_back("Subject: " + HdrEncodeInLine(in_.subject, MailSpecials, in_.encLetter,
                                                     in_.charSet, kSubjectWordColumn,
                                                     in_.foldHeaders));
    } else {
      FoldHeaderIntoList(lines_, "Subject: " + in_.subject);
    }
  }

  void WritePriority() {
    const auto index = static_cast<std::size_t>(in_.priority);
    if (in_.priority == smtpPriorityNone || index >= std::size(kPriorityLines)) return;
    lines_.push_back("X-Priority: " + std::to_string(index));
    lines_.emplace_back(kPriorityLines[index].priority);
    lines_.emplace_back(kPriorityLines[index].msMailPriority);
  }

  const HeaderInput& in_;
  std::vector<std::string>& lines_;
};

// A display name between double quotes, with a backslash before every quote and backslash.
std::string QuotedDisplayName(std::string_view name) {
  return '"' + smtp_strings::QuotedStringContent(name) + '"';
}

// An address item without its leading blanks and trailing separators.
std::string_view StrippedItem(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ',' || item.back() == ';')) item.remove_suffix(1);
  return item;
}

// --- Line length ---------------------------------------------------------------------------------

// RFC 5322 2.1.1: a line SHOULD be at most 78 characters and MUST be at most 998.
constexpr std::size_t kFoldLength = 78;
constexpr std::size_t kMaxLineLength = 998;
// Longer runs of blanks are shortened to this: a line made of blanks alone cannot be folded.
constexpr std::size_t kLongestBlankRun = 8;
// A word longer than this might not fit a line after a field name and the blanks around it.
constexpr std::size_t kLongestFieldName = 64;
constexpr std::size_t kLongestWord = kMaxLineLength - kLongestFieldName - 2 * kLongestBlankRun;
constexpr std::string_view kBlanks = " \t";

bool IsBlankByte(char c) { return c == ' ' || c == '\t'; }

// The fields whose value is free text, where a word too long for any line can go as encoded
// words (RFC 2047) that a reader joins back into the same word.
bool IsUnstructured(std::string_view line) {
  return smtp_strings::StartsWithIgnoringCase(line, "Subject:");
}

// The charset label of encoded words: "us-ascii" for ASCII, else the client's charset when it
// is a plain token (RFC 1428's "unknown-8bit" when it is not).
std::string_view EncodedWordCharset(std::string_view word, std::string_view charSet) {
  if (ascii::IsAscii(word)) return "us-ascii";
  const bool token = charSet.size() >= 4 && std::all_of(charSet.begin(), charSet.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
  });
  return token ? charSet : "unknown-8bit";
}

// An over-long word of free text as encoded words of at most 75 characters, one per line.
std::string AsEncodedWords(std::string_view word, std::string_view charSet) {
  const std::string_view label = EncodedWordCharset(word, charSet);
  return HdrEncodeInLine(word, MailSpecials, 'Q', label, static_cast<int>(kFoldLength) - 2, true);
}

// An over-long word of a structured field cut into pieces on lines of their own: its text is
// then changed, but no reader takes a line over the limit.
std::string HardSplit(std::string_view word) {
  std::string split;
  for (std::size_t at = 0; at < word.size(); at += kLongestWord) {
    if (at > 0) split += "\r\n ";
    split += word.substr(at, kLongestWord);
  }
  return split;
}

// entry with its words too long for any line made to fit, and its blank runs bounded.
std::string BoundWords(std::string_view entry, bool unstructured, std::string_view charSet) {
  std::string bounded;
  std::size_t at = 0;
  while (at < entry.size()) {
    const bool blank = IsBlankByte(entry[at]);
    std::size_t end = at;
    while (end < entry.size() && IsBlankByte(entry[end]) == blank && entry[end] != '\r') ++end;
    if (end == at) end = std::min(entry.size(), at + 2);  // a fold's CR LF
    const std::string_view run = entry.substr(at, end - at);
    if (blank)
      bounded += run.substr(0, kLongestBlankRun);
    else if (run.size() <= kLongestWord || run.starts_with("\r"))
      bounded += run;
    else
      bounded += unstructured ? AsEncodedWords(run, charSet) : HardSplit(run);
    at = end;
  }
  return bounded;
}

// Where the first fold of a line may come: on the line that names the field, not before the
// first word of its value (some readers keep the blanks that start a value on a line of its
// own); on a continuation line, after its first word.
std::size_t FirstWordStart(std::string_view line, bool namesField) {
  std::size_t from = 0;
  if (namesField) {
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) from = colon + 1;
  }
  return line.find_first_not_of(kBlanks, from);
}

// One line of the header cut before blanks so that each piece is at most 78 characters where
// the words allow it: the first cut after the limit otherwise. Unfolding gives the line back.
std::string FoldLine(std::string_view line, bool namesField) {
  std::string folded;
  std::size_t content = FirstWordStart(line, namesField);
  while (line.size() > kFoldLength && content != std::string_view::npos) {
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = line.find_first_of(kBlanks, content); i != std::string_view::npos;
         i = line.find_first_of(kBlanks, i + 1)) {
      if (line.find_first_not_of(kBlanks, i) == std::string_view::npos) break;  // blanks to the end
      if (i <= kFoldLength || cut == std::string_view::npos) cut = i;
      if (i >= kFoldLength) break;
    }
    if (cut == std::string_view::npos) break;
    folded.append(line.substr(0, cut)).append("\r\n");
    line.remove_prefix(cut);
    content = FirstWordStart(line, false);
  }
  return folded.append(line);
}

// A composed header entry (a field, with its folds) as it may go out: no line over 998
// characters, none over 78 where its words allow.
std::string FitHeaderEntry(std::string_view entry, bool unstructured, std::string_view charSet) {
  const std::string bounded = BoundWords(entry, unstructured, charSet);
  std::string fitted;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = bounded.find("\r\n", start);
    const std::string_view line = std::string_view(bounded).substr(start, end == std::string::npos ? end : end - start);
    fitted += FoldLine(line, start == 0 && !line.empty() && !IsBlankByte(line.front()));
    if (end == std::string::npos) return fitted;
    fitted += "\r\n";
    start = end + 2;
  }
}

// --- Date ----------------------------------------------------------------------------------------

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local time now; false when it cannot be determined.
bool LocalTimeNow(std::tm& local) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return localtime_r(&now, &local) != nullptr;
}

}  // namespace

std::vector<std::string> ComposeHeaderLines(const HeaderInput& input) {
  std::vector<std::string> lines;
  HeaderWriter writer(input, lines);
  for (const HeaderStep& step : kHeaderSteps) writer.Write(step);
  // Property values may hold line breaks: each must fold, never start a header line of its own.
  // Every line then fits RFC 5322's limits, whatever the length of the values. An entry that
  // starts with a blank continues the field before it.
  bool unstructured = false;
  for (std::string& line : lines) {
    line = FoldLineBreaks(line);
    if (!line.empty() && !IsBlankByte(line.front())) unstructured = IsUnstructured(line);
    line = FitHeaderEntry(line, unstructured, input.charSet);
  }
  return lines;
}

void AddAddressHeader(std::vector<std::string>& list, std::string_view name, std::string_view value,
                      char encLetter, std::string_view charSet, bool allow8bitChars,
                      bool foldHeaders) {
  static const ByteSet separators = ByteSetOf(",;");
  static const ByteSet quotes = ByteSetOf("\"'");
  std::string out;
  int position = 1;
  while (position >= 1 && static_cast<std::size_t>(position) <= value.size()) {
    const std::string piece = NextLinePiece(value, "\r\n", separators, 1, quotes, position);
    const std::string_view item = StrippedItem(piece);
    if (item.empty()) continue;
    const ParsedAddress address = ParseAddress(item);
    if (address.displayName.empty()) {
      out += address.mailbox + ",";
      continue;
    }
    const std::string shown =
        !allow8bitChars && HasUnsafeChars(address.displayName)
            ? HdrEncodeInLine(address.displayName, MailSpecials, encLetter, charSet,
                              kFoldColumn - static_cast<int>(name.size()), foldHeaders)
            : QuotedDisplayName(address.displayName);
    out += shown + " <" + address.mailbox + ">,";
  }
  while (!out.empty() && out.back() == ',') out.pop_back();

  const std::string line = std::string(Trim(name)) + " " + std::string(Trim(out));
  if (foldHeaders && line.size() > static_cast<std::size_t>(kFoldColumn))
    FoldHeaderIntoList(list, line);
  else
    list.push_back(line);
}

std::string FoldLineBreaks(std::string_view entry) {
  std::size_t lineBreak = entry.find_first_of("\r\n");
  if (lineBreak == std::string_view::npos) return std::string(entry);
  std::string folded(entry.substr(0, lineBreak));
  while (lineBreak != std::string_view::npos) {
    const bool crLf = entry[lineBreak] == '\r' && lineBreak + 1 < entry.size() &&
                      entry[lineBreak + 1] == '\n';
    const std::size_t start = lineBreak + (crLf ? 2 : 1);
    lineBreak = entry.find_first_of("\r\n", start);
    const std::string_view continuation = entry.substr(start, lineBreak - start);
    if (continuation.find_first_not_of(" \t") == std::string_view::npos) continue;
    folded += "\r\n";
    if (continuation.front() != ' ' && continuation.front() != '\t') folded += ' ';
    folded += continuation;
  }
  return folded;
}

std::string Rfc822DateTime(const std::tm& local, bool zoneKnown) {
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d ",
                kDayNames[((local.tm_wday % 7) + 7) % 7], local.tm_mday,
                kMonthNames[((local.tm_mon % 12) + 12) % 12], local.tm_year + 1900, local.tm_hour,
                local.tm_min, local.tm_sec);
  return text + (zoneKnown ? ZoneSuffix(local.tm_gmtoff) : std::string(kUnknownZone));
}

std::string ZoneSuffix(long utcOffsetSeconds) {
  // The bias is what to add to local time to obtain UTC, in whole minutes.
  const long bias = -utcOffsetSeconds / 60;
  const long magnitude = bias < 0 ? -bias : bias;
  char text[48];
  std::snprintf(text, sizeof text, "%c%02ld%02ld", bias <= 0 ? '+' : '-', magnitude / 60,
                magnitude % 60);
  return text;
}

std::string TimeZoneSuffix() {
  std::tm local{};
  return LocalTimeNow(local) ? ZoneSuffix(local.tm_gmtoff) : std::string(kUnknownZone);
}

double TimeZoneBias() {
  std::tm local{};
  if (!LocalTimeNow(local)) return 0;
  const long biasMinutes = -local.tm_gmtoff / 60;
  return static_cast<double>(biasMinutes) / (24 * 60);
}

std::string GenerateMessageId(std::minstd_rand& random) { return GenerateMessageId(random, LocalHostName()); }

std::string GenerateMessageId(std::minstd_rand& random, std::string_view domain) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);

  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d.", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  std::string id = stamp;
  std::uniform_int_distribution<int> draw(0, 32766);
  for (int group = 0; group < 4; ++group) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%04X", draw(random));
    id += hex;
  }
  return id + "@" + std::string(domain);
}

// --- The client's side ---------------------------------------------------------------------------

void TCustomSmtpClient::ComposeHeader() {
  d_->headerLines_.clear();
  if (OwnHeaders()) return;

  HeaderInput input;
  input.replyTo = HdrReplyTo();
  input.returnPath = HdrReturnPath();
  input.from = HdrFrom();
  input.to = HdrTo();
  input.cc = HdrCc();
  input.subject = HdrSubject();
  input.sender = HdrSender();
  input.priority = HdrPriority();
  input.confirmReceipt = ConfirmReceipt();
  input.charSet = CharSet();
  input.contentTypeText = d_->contentTypeText_;
  input.encLetter = DefaultEncoding() == smtpEncBase64 ? 'B' : 'Q';
  input.allow8bitChars = Allow8bitChars();
  input.foldHeaders = FoldHeaders();
  std::tm local{};
  const bool zoneKnown = LocalTimeNow(local);
  if (!zoneKnown) {
    const std::time_t now = std::time(nullptr);
    gmtime_r(&now, &local);
  }
  input.date = Rfc822DateTime(local, zoneKnown);
  // The host as the session names it: a relay that checks the name given in EHLO finds the
  // same one here.
  input.messageId = GenerateMessageId(d_->random_, SignOn().empty() ? LocalHostName() : AnnouncedName());
  d_->messageId_ = input.messageId;

  d_->headerLines_ = ComposeHeaderLines(input);
  FireProcessHeader(d_->headerLines_);
  d_->headerLines_.emplace_back();  // the empty line that ends the header
}

void TCustomSmtpClient::FireProcessHeader(std::vector<std::string>& hdrLines) {
  if (OnProcessHeader) OnProcessHeader(*this, hdrLines);
}

void TCustomSmtpClient::FireHeaderLine(char* msg, int size) {
  if (OnHeaderLine) OnHeaderLine(*this, msg, size);
}

void TCustomSmtpClient::SetContentType(TSmtpContentType value) {
  if (value == d_->contentType_) return;
  d_->contentType_ = value;
  d_->contentTypeText_ = value == smtpHtml ? "text/html" : "text/plain";
}
