#include "removal/messages_back.h"

#include <algorithm>
#include <climits>

#include "board/layouts.h"
#include "board/record_codec.h"

namespace tamrel {
namespace {

namespace mh = message_header_layout;

int32_t OffsetOf(std::string_view header) {
  return GetInt32(reinterpret_cast<const uint8_t*>(header.data()), mh::kTextOffset);
}

// Sets the TextOffset of the header at `at` in bytes.
void PutOffset(std::string* bytes, size_t at, int64_t offset) {
  PutInt32(reinterpret_cast<uint8_t*>(bytes->data() + at), mh::kTextOffset,
           static_cast<int32_t>(std::min<int64_t>(offset, INT32_MAX)));
}

}  // namespace

MessagesBack::MessagesBack(std::vector<ArchivedMessage> messages, int64_t text_size)
    : messages_(std::move(messages)) {
  std::erase_if(messages_, [](const ArchivedMessage& m) { return m.header.size() != mh::kSize; });
  std::stable_sort(messages_.begin(), messages_.end(), [](const auto& a, const auto& b) {
    return (a.place < 0 ? INT64_MAX : a.place) < (b.place < 0 ? INT64_MAX : b.place);
  });
  // The texts go back where they lay, in the order of their places there: a
  // text's place in the file as it is now is its old one less the texts
  // before it that went out with it.
  std::vector<size_t> with_text;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (OffsetOf(messages_[i].header) >= 1 && !messages_[i].text.empty()) with_text.push_back(i);
  }
  std::stable_sort(with_text.begin(), with_text.end(), [&](size_t a, size_t b) {
    return OffsetOf(messages_[a].header) < OffsetOf(messages_[b].header);
  });
  for (size_t i : with_text) {
    int64_t at =
        std::clamp<int64_t>(OffsetOf(messages_[i].header) - 1 - before_.back(), 0, text_size);
    if (!cuts_.empty()) at = std::max(at, cuts_.back().at);
    cuts_.push_back({at, i});
    // The header points where its text lands (where it lay, unless the text
    // file no longer reaches that far).
    PutOffset(&messages_[i].header, 0, at + before_.back() + 1);
    before_.push_back(before_.back() + static_cast<int64_t>(messages_[i].text.size()));
  }
}

int64_t MessagesBack::NewPosition(int64_t pos) const {
  auto above =
      std::partition_point(cuts_.begin(), cuts_.end(), [pos](const Cut& c) { return c.at <= pos; });
  return pos + before_[static_cast<size_t>(above - cuts_.begin())];
}

void MessagesBack::AppendText(int64_t from, std::string_view bytes, bool last, std::string* out) {
  const int64_t end = from + static_cast<int64_t>(bytes.size());
  int64_t at = from;
  while (next_cut_ < cuts_.size() &&
         (cuts_[next_cut_].at < end || (last && cuts_[next_cut_].at <= end))) {
    const Cut& c = cuts_[next_cut_++];
    int64_t upto = std::max(at, c.at);
    out->append(bytes.substr(static_cast<size_t>(at - from), static_cast<size_t>(upto - at)));
    out->append(messages_[c.message].text);
    at = upto;
  }
  out->append(bytes.substr(static_cast<size_t>(at - from)));
  if (last) {
    // Texts beyond the file's end as it is now follow it.
    for (; next_cut_ < cuts_.size(); ++next_cut_)
      out->append(messages_[cuts_[next_cut_].message].text);
  }
}

void MessagesBack::PutBack(bool all, std::string* out) {
  while (next_message_ < messages_.size() && (all || (messages_[next_message_].place >= 0 &&
                                                      messages_[next_message_].place <= place_))) {
    out->append(messages_[next_message_++].header);
    ++place_;
  }
}

void MessagesBack::AppendHeader(std::string_view header, std::string* out) {
  PutBack(false, out);
  size_t at = out->size();
  out->append(header.substr(0, mh::kSize));
  int32_t offset = OffsetOf(header);
  if (offset >= 1) PutOffset(out, at, NewPosition(offset - 1) + 1);
  ++place_;
}

void MessagesBack::FinishHeaders(std::string* out) { PutBack(true, out); }

std::pair<std::string, std::string> WithMessagesBack(std::string_view dat, std::string_view bin,
                                                     std::vector<ArchivedMessage> messages) {
  MessagesBack back(std::move(messages), static_cast<int64_t>(bin.size()));
  std::string new_bin, new_dat;
  back.AppendText(0, bin, true, &new_bin);
  size_t whole = dat.size() / mh::kSize * mh::kSize;
  for (size_t at = 0; at < whole; at += mh::kSize)
    back.AppendHeader(dat.substr(at, mh::kSize), &new_dat);
  back.FinishHeaders(&new_dat);
  new_dat.append(dat.substr(whole));  // a header part-way written stays last
  return {new_dat, new_bin};
}

}  // namespace tamrel
