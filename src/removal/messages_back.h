// Putting archived messages back into a message base (/UNDO), apart from any
// file: where each header goes among the headers there now, where each text
// goes in the text file, and where the texts that stayed move to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamrel {

// A message the archive holds: its place among the base's headers before
// the purge (-1: stored during the purge), its header as it was (TextOffset
// included) and its text.
struct ArchivedMessage {
  int64_t place = -1;
  std::string header;
  std::string text;
};

// The messages to put back into a base whose text file holds text_size
// bytes below the texts stored since the /UNDO began. The text file is
// streamed through AppendText, the header file through AppendHeader, in
// order; each archived text goes where it lay (as far as the text file now
// reaches), each archived header at its place among the headers that
// stayed (the board's later ones after them; those of place -1 last).
class MessagesBack {
 public:
  MessagesBack(std::vector<ArchivedMessage> messages, int64_t text_size);

  bool empty() const { return messages_.empty(); }
  // Where byte pos of the text file as it is now lands once the archived
  // texts are back (a text that stayed moves up by those put back at or
  // below it).
  int64_t NewPosition(int64_t pos) const;

  // Appends the text file's bytes [from, from + bytes.size()) to *out with
  // the archived texts that go among them; `last` for the window that ends
  // at text_size (the texts that go at its end follow it).
  void AppendText(int64_t from, std::string_view bytes, bool last, std::string* out);
  // Appends the archived headers that go before the next header of the
  // header file, then that header with its text moved (header: one record).
  void AppendHeader(std::string_view header, std::string* out);
  // Appends the archived headers that go after the header file's last one.
  void FinishHeaders(std::string* out);
  // The bytes of the archived texts, in all.
  int64_t text_bytes() const { return before_.back(); }

 private:
  void PutBack(bool all, std::string* out);
  std::vector<ArchivedMessage> messages_;  // by place, those of -1 last
  // The archived texts by where they go in the text file as it is now.
  struct Cut {
    int64_t at;
    size_t message;
  };
  std::vector<Cut> cuts_;
  std::vector<int64_t> before_{0};  // [i]: bytes of the texts of cuts_[0..i)
  size_t next_cut_ = 0;
  size_t next_message_ = 0;
  int64_t place_ = 0;  // headers written
};

// The header and text files of a base with the archived messages put back
// (MessagesBack over the whole of both). For a base the purge left as it
// wrote it, the files as they were before the purge.
std::pair<std::string, std::string> WithMessagesBack(std::string_view dat, std::string_view bin,
                                                     std::vector<ArchivedMessage> messages);

}  // namespace tamrel
