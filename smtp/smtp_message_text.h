// The message text of TSmtpCli: the lines of a list, each followed by CR LF, read through a small
// window instead of being joined, so that sending a long text costs no copy of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class MessageTextReader {
 public:
  // Starts reading lines from the beginning. The list is read as sending goes on, so it must
  // outlive the reading.
  void Start(const std::vector<std::string>& lines);
  // Nothing of the text is left.
  bool Exhausted() const;
  // The next line of the text, cut at CR LF, straight from the list: a view into it.
  std::string_view NextLine();
  // The unsent text from Position() on holds at least bytes bytes, or all that is left, and ends
  // at the end of a line of the list (its CR LF included).
  std::string_view Window(std::size_t bytes);
  // The 1-based position in Window() of the next byte to send; whoever cuts a line off the window
  // moves it on. A position past the window's end means the window is used up.
  int& Position() { return position_; }

 private:
  std::size_t Consumed() const;

  const std::vector<std::string>* lines_ = nullptr;
  std::size_t nextLine_ = 0;
  std::size_t lineOffset_ = 0;  // NextLine: where in the list's next line the text goes on
  std::string window_;
  int position_ = 1;
};
