/*
 * Turns an address-list value into addr-specs in two passes. Lexer cuts the text into words,
 * quoted strings, domain literals and single special characters, dropping white space and
 * comments. ListParser then walks those tokens, gathering them in pending_ and tracking whether it
 * is inside a group or inside angle brackets. At each comma, at the ";" that ends a group and at
 * the end of the input, it turns the gathered tokens into one addr-spec through AddrSpec. Every
 * malformed case throws AddressListError with a French reason.
 */
#include "app/sendmail/address_list.h"

#include <optional>

namespace {

enum class TokenKind { word, quoted, domainLiteral, special };

struct Token {
  TokenKind kind;
  std::string text;  // a quoted string without its quotes and escapes; a special: its character
};

// The characters that end a word; each one becomes its own token unless it opens a quoted string,
// a comment or a domain literal.
constexpr std::string_view kSpecials = "()<>[]:;@\\,.\"";

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts the value into words, quoted strings, domain literals and specials; comments and white
// space go.
class Lexer {
 public:
  explicit Lexer(std::string_view value) : value_(value) {}

  std::vector<Token> Tokens() {
    std::vector<Token> tokens;
    while (at_ < value_.size()) {
      const char c = value_[at_];
      if (IsWhiteSpace(c)) {
        ++at_;
      } else if (c == '(') {
        SkipComment();
      } else if (c == '"') {
        tokens.push_back({TokenKind::quoted, Delimited('"', "guillemet")});
      } else if (c == '[') {
        // The brackets are kept, because the literal stands as the domain text.
        tokens.push_back({TokenKind::domainLiteral, "[" + Delimited(']', "crochet") + "]"});
      } else if (kSpecials.find(c) != std::string_view::npos) {
        // These are only valid inside a comment, a quoted string or a literal, so one found here
        // is an error.
        if (c == ')' || c == ']' || c == '\\') throw AddressListError(std::string("caractère « ") + c + " » inattendu");
        tokens.push_back({TokenKind::special, std::string(1, c)});
        ++at_;
      } else {
        const std::size_t start = at_;
        // For example, "a.b@c" gives the word a, the special ".", the word b, the special "@" and
        // the word c.
        while (at_ < value_.size() && !IsWhiteSpace(value_[at_]) && kSpecials.find(value_[at_]) == std::string_view::npos)
          ++at_;
        tokens.push_back({TokenKind::word, std::string(value_.substr(start, at_ - start))});
      }
    }
    return tokens;
  }

 private:
  // Comments nest and take quoted pairs.
  void SkipComment() {
    // The first "(" raises depth to 1, and the comment ends when it falls back to 0: for "(a (b)
    // c)d" it stops with at_ on "d".
    int depth = 0;
    for (; at_ < value_.size(); ++at_) {
      const char c = value_[at_];
      // The escaped character is stepped over by this increment and the loop's own, so "\)" does
      // not close the comment.
      if (c == '\\') ++at_;
      else if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) {
        ++at_;
        return;
      }
    }
    throw AddressListError("commentaire non fermé");
  }

  // The text up to the closing character, its quoted pairs undone; at_ after the closing one.
  std::string Delimited(char closing, const char* name) {
    std::string text;
    for (++at_; at_ < value_.size(); ++at_) {
      const char c = value_[at_];
      if (c == '\\' && at_ + 1 < value_.size()) {
        text += value_[++at_];
      } else if (c == closing) {
        ++at_;
        return text;
      } else if (c != '\r' && c != '\n') {
        text += c;
      }
    }
    throw AddressListError(std::string(name) + " non fermé");
  }

  std::string_view value_;
  std::size_t at_ = 0;
};

// Reading text[0] is fine, because a special token always holds exactly one character.
bool IsSpecial(const Token& token, char c) { return token.kind == TokenKind::special && token.text[0] == c; }

// A local part as it must be written: a quoted string stays quoted when it is no dot-atom.
std::string LocalPartText(const Token& token) {
  if (token.kind != TokenKind::quoted) return token.text;
  // An empty quoted string is no atom, so it is written back as two quotes.
  bool atom = !token.text.empty();
  for (const char c : token.text)
    if (IsWhiteSpace(c) || kSpecials.find(c) != std::string_view::npos) atom = false;
  if (atom) return token.text;
  std::string quoted = "\"";
  for (const char c : token.text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// An addr-spec from its tokens: local-part "@" domain, each a run of words or quoted strings
// joined by dots.
std::string AddrSpec(const std::vector<Token>& tokens) {
  std::string spec;
  bool atSeen = false;
  for (const Token& token : tokens) {
    if (IsSpecial(token, '@')) {
      if (atSeen) throw AddressListError("adresse avec deux @");
      atSeen = true;
      spec += '@';
    } else if (IsSpecial(token, '.')) {
      spec += '.';
    } else if (token.kind == TokenKind::special) {
      throw AddressListError("caractère « " + token.text + " » inattendu dans une adresse");
    } else {
      // Only the local part is requoted; after the "@", tokens go out as their text, and a domain
      // literal keeps its brackets.
      spec += atSeen ? token.text : LocalPartText(token);
    }
  }
  // Needs text on both sides of one "@": "a@" and "@b" are refused.
  if (!atSeen || spec.front() == '@' || spec.back() == '@')
    throw AddressListError("adresse incomplète : « " + spec + " »");
  return spec;
}

class ListParser {
 public:
  explicit ListParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<std::string> Mailboxes() {
    for (std::size_t at = 0; at < tokens_.size(); ++at) {
      const Token& token = tokens_[at];
      if (IsSpecial(token, ',')) {
        EndMailbox();
      } else if (IsSpecial(token, ':') && !angle_) {
        if (inGroup_) throw AddressListError("groupe dans un groupe");
        inGroup_ = true;
        pending_.clear();  // the group's display name
      } else if (IsSpecial(token, ';') && !angle_) {
        if (!inGroup_) throw AddressListError("« ; » hors d'un groupe");
        EndMailbox();
        inGroup_ = false;
      } else if (IsSpecial(token, '<')) {
        // Only one angle address is allowed per mailbox.
        if (angle_ || angleDone_) throw AddressListError("« < » inattendu");
        angle_ = true;
        pending_.clear();  // the display name
      } else if (IsSpecial(token, '>')) {
        if (!angle_) throw AddressListError("« > » inattendu");
        angle_ = false;
        angleDone_ = true;
        angleSpec_ = WithoutRoute(pending_);
        pending_.clear();
      } else if (angleDone_) {
        throw AddressListError("texte après « > »");
      } else {
        pending_.push_back(token);
      }
    }
    if (angle_) throw AddressListError("« < » non fermé");
    if (inGroup_) throw AddressListError("groupe sans « ; »");
    EndMailbox();
    return mailboxes_;
  }

 private:
  // "<@relay,@other:box@domain>": the route goes.
  static std::vector<Token> WithoutRoute(const std::vector<Token>& tokens) {
    // For example, the tokens of "@r1,@r2:box@dom" lose everything up to the first ":", leaving
    // box, "@" and dom.
    if (tokens.empty() || !IsSpecial(tokens.front(), '@')) return tokens;
    for (std::size_t at = 0; at < tokens.size(); ++at)
      if (IsSpecial(tokens[at], ':')) return {tokens.begin() + static_cast<std::ptrdiff_t>(at) + 1, tokens.end()};
    throw AddressListError("route sans « : »");
  }

  void EndMailbox() {
    if (angle_) {  // a comma inside <...> belongs to a route
      pending_.push_back({TokenKind::special, ","});
      return;
    }
    // An angle address takes the place of any text gathered before "<", which was the display
    // name.
    if (angleDone_) {
      if (!angleSpec_.empty()) mailboxes_.push_back(AddrSpec(angleSpec_));  // "<>" names no one
    } else if (!pending_.empty()) {
      mailboxes_.push_back(AddrSpec(pending_));
    }
    // Resets the per-mailbox state so the next mailbox starts clean; the group flag is left to the
    // ";" branch.
    pending_.clear();
    angleSpec_.clear();
    angleDone_ = false;
  }

  std::vector<Token> tokens_;
  std::vector<Token> pending_;
  std::vector<Token> angleSpec_;
  std::vector<std::string> mailboxes_;
  // inGroup_ holds between ":" and ";", angle_ between "<" and ">", and angleDone_ from ">" until
  // the mailbox ends.
  bool inGroup_ = false;
  bool angle_ = false;
  bool angleDone_ = false;
};

}  // namespace

std::vector<std::string> MailboxesOfAddressList(std::string_view value) {
  return ListParser(Lexer(value).Tokens()).Mailboxes();
}
