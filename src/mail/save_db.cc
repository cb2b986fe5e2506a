#include "mail/save_db.h"

#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "board/layouts.h"
#include "board/stats.h"
#include "board/sys_paths.h"
#include "board/user_file.h"
#include "common/dates.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "mail/addressing.h"
#include "mail/online_message.h"
#include "platform/env.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr char kProcedure[] = "SaveDb";
constexpr size_t kSubjectWidth = 64;
constexpr char kRule[] = "--------------";
constexpr char kSentBase[] = "SNTEMAIL";

std::string DataPath(std::string_view name) { return JoinPath(LoadedPaths().data_dir, name); }

// "Fri Jun 28, 2013 18:47:06"
std::string PostedDateText(const CivilTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%s %s %02d, %04d %02d:%02d:%02d", WeekdayName(t),
                MonthName(t.month), t.day, t.year, t.hour, t.minute, t.second);
  return text;
}

// The sender's counter and the statistics' pair of counters (two adjacent
// int32 values) that a stored message raises, by the kind of its base.
struct Counters {
  // user_counter and user_field must mean the same counter: the value is raised through the first
  // and written to the user file through the second.
  int32_t UserRecord::*user_counter;
  Int32Field user_field;
  Int32Field stats_pair;
};
// AddToStatsPair reads and writes eight bytes from the first counter's offset. If the second
// counter did not follow directly, it would change some other field.
static_assert(stats_layout::kEmailCount2.offset == stats_layout::kEmailCount1.offset + 4 &&
              stats_layout::kFileCount2.offset == stats_layout::kFileCount1.offset + 4 &&
              stats_layout::kMessageCount2.offset == stats_layout::kMessageCount1.offset + 4);

bool CountersFor(BaseKind kind, Counters* out) {
  namespace U = user_layout;
  namespace S = stats_layout;
  switch (kind) {
    case BaseKind::kEmail:
      *out = {&UserRecord::emails_sent, U::kEmailsSent, S::kEmailCount1};
      return true;
    case BaseKind::kFile:
      *out = {&UserRecord::uploads, U::kUploads, S::kFileCount1};
      return true;
    case BaseKind::kMessage:
      *out = {&UserRecord::posts, U::kPosts, S::kMessageCount1};
      return true;
    case BaseKind::kNone:
      break;
  }
  // A base of no known kind has no counters; *out is then left as it was.
  return false;
}

bool Increment(int32_t* counter, std::string_view what, std::string* err) {
  // Checked before adding, because overflow of a signed integer is undefined behaviour.
  if (*counter == std::numeric_limits<int32_t>::max()) {
    *err = std::string(what) + " cannot count past " + DecimalText(*counter);
    return false;
  }
  ++*counter;
  return true;
}

// Adds 1 to the pair of counters that starts at first in STATTOSK.DAT, read
// and written on one open, so that the board's other changes to the
// statistics survive.
bool AddToStatsPair(Env& env, Int32Field first, std::string* err) {
  const std::string path = DataPath("STATTOSK.DAT");
  std::unique_ptr<File> file = env.OpenFile(path, OpenMode::kWrite, err);
  if (!file) return false;
  uint8_t pair[8] = {};
  const Int32Field low{0}, high{4};
  const auto at = static_cast<int64_t>(first.offset);
  size_t got = 0;
  if (!file->ReadAt(at, pair, sizeof pair, &got, err)) return false;
  int32_t a = GetInt32(pair, low), b = GetInt32(pair, high);
  const std::string counter = path + ": the counter at offset ";
  if (!Increment(&a, counter + DecimalText(at), err) ||
      !Increment(&b, counter + DecimalText(at + 4), err)) {
    return false;
  }
  PutInt32(pair, low, a);
  PutInt32(pair, high, b);
  return file->WriteAt(at, pair, sizeof pair, err);
}

// One store operation, step by step. A step answers false to end it: with
// error_ set for a failure, with error_ empty for a stop.
class MessageStore {
 public:
  MessageStore(Env& env, const MessageBaseInfo& info, bool keep_sent_copy, int32_t signature_choice)
      : env_(env),
        info_(info),
        keep_sent_copy_(keep_sent_copy),
        signature_choice_(signature_choice) {}

  bool Run(std::string_view from_user, std::string_view address, std::string_view subject,
           std::string_view body, std::string_view attachment, std::string_view footer_file,
           int32_t aux1, int32_t aux2) {
    base_name_ = BaseNameOf(info_);
    if (base_name_.empty()) return false;
    kind_ = KindOf(info_);
    subject_ = TrimRight(subject.substr(0, kSubjectWidth));
    body_ = StripTrailingCrLf(WordWrap(body, kMessageWrapWidth, true), true) + kCrLf;
    if (!ReadSender(LeadingNumber(from_user))) return false;
    AddSignature();
    AddFooter(footer_file);
    AddTagline();
    if (!StoreAttachment(attachment)) return false;
    ResolvedAddress to;
    if (!ResolveAddress(env_, Trim(address), sender_, info_, is_email(), &to)) return false;
    body_ = StripTrailingCrLf(body_, true) + kCrLf;
    if (body_.size() > static_cast<size_t>(kMaxMessageText)) body_.resize(kMaxMessageText);
    MessageHeader header;
    if (!FillHeader(to, aux1, aux2, &header)) return false;
    if (!Deliver(to, &header)) return false;
    if (keep_sent_copy_ && !FileSentCopy(header)) return false;
    return Count();
  }

  const std::string& error() const { return error_; }

 private:
  Env& env_;
  bool is_email() const { return kind_ == BaseKind::kEmail; }

  bool Fail(std::string description) {
    error_ = std::move(description);
    return false;
  }

  bool ReadSender(double number) {
    if (number < 1 || number > GetUserCount(env_)) return false;
    if (!RoundToInt32(number, &sender_number_)) return false;
    sender_text_ = DecimalText(sender_number_);
    int16_t failed = 0;
    sender_ = GetUser(env_, sender_number_, &failed);
    return failed == 0;
  }

  void AddSignature() {
    std::string signature;
    // Any choice other than 1 or 2 leaves the signature empty, and then not even blank lines are
    // added.
    if (signature_choice_ == 1) signature = sender_.signature1;
    if (signature_choice_ == 2) signature = sender_.signature2;
    signature = StripTrailingCrLf(signature, true);
    // The body still ends in CR LF here, so the two more leave two empty lines above the
    // signature. The signature gets no CR LF of its own, so a footer or tagline after it is set
    // off by one empty line only.
    if (!signature.empty()) body_ += std::string(kCrLf) + kCrLf + signature;
  }

  void AddFooter(std::string_view footer_file) {
    if (!is_email() || Trim(footer_file).empty()) return;
    const std::string path = JoinPath(LoadedPaths().text_dir, Trim(footer_file));
    if (FileLength(env_, path) <= 0) return;
    body_ += std::string(kCrLf) + kCrLf + StripTrailingCrLf(ReadTextFile(env_, path), true);
  }

  void AddTagline() {
    if (info_.tagline_number <= 0) return;
    const std::string path =
        JoinPath(LoadedPaths().text_dir, "TAGLINE." + DecimalText(info_.tagline_number));
    if (!FileExists(env_, path)) return;
    body_ += std::string(kCrLf) + kCrLf + StripTrailingCrLf(ReadTextFile(env_, path), true) + kCrLf;
  }

  // Copies the attached file into the sender's store directory under its
  // short name and notes it in the body. No attachment is no failure.
  bool StoreAttachment(std::string_view attachment) {
    const std::string source = Trim(attachment);
    if (TrimLeft(attachment).empty() || !FileExists(env_, source) || HasWildcards(attachment)) {
      return true;
    }
    const std::string store_dir = JoinPath(LoadedPaths().attach_dir, sender_text_);
    std::string err;
    if (!DirExists(env_, store_dir) && !env_.CreateDir(store_dir, &err)) return Fail(err);
    attach_name_ = FileNameOf(ToUpper(Trim(ShortPathOf(env_, source))));
    attach_path_ = JoinPath(store_dir, attach_name_);
    const int64_t size =
        CopyFiles(env_, source, attach_path_, false) ? FileLength(env_, attach_path_) : 0;
    if (size > std::numeric_limits<int32_t>::max()) {
      return Fail(attach_path_ + ": the attached file is too large (" + DecimalText(size) +
                  " bytes)");
    }
    attach_size_ = static_cast<int32_t>(size);

    body_ = StripTrailingCrLf(body_, true);
    const std::string rule = std::string(kCrLf) + kCrLf + kRule + kCrLf;
    if (is_email()) body_ += rule + "Attached file: " + attach_name_ + kCrLf;
    if (FileNameOf(ToUpper(source)) != attach_name_) {
      if (!is_email()) body_ += rule;
      body_ += "Original filename: " + FileNameOf(source) + kCrLf +
               "The filename was changed for compatibility reasons.";
    }
    return true;
  }

  bool FillHeader(const ResolvedAddress& to, int32_t aux1, int32_t aux2, MessageHeader* h) {
    h->from_user_no = sender_number_;
    if (!RoundToInt32(LeadingNumber(to.to_user), &h->to_user_no)) {
      return Fail("the recipient number " + to.to_user + " is out of range");
    }
    h->from_name = to.from_name;
    h->to_name = to.to_name;
    h->from_system_id = to.from_system_id;
    h->to_system_id = to.to_system == "0" ? to.from_system_id : to.to_system;
    h->from_network = 1;
    network_ = LeadingNumber(to.to_network);
    int32_t network = 0;
    if (!RoundToInt32(network_, &network) || network < std::numeric_limits<int16_t>::min() ||
        network > std::numeric_limits<int16_t>::max()) {
      return Fail("the network number " + to.to_network + " is out of range");
    }
    h->to_network = network_ == 0 ? int16_t{1} : static_cast<int16_t>(network);

    const std::string zone_text = TimeZoneText(env_);
    int32_t zone = 0;
    if (!StrictInt32(zone_text, &zone)) {
      return Fail("the local time zone is unknown (\"" + zone_text + "\")");
    }
    const int64_t posted = DateToUnix(env_, zone, false, 0, 0, 0, -1);
    h->posted_time = static_cast<int32_t>(posted);
    int16_t failed = 0;
    h->message_id = GetSeqNum(env_, &failed);
    h->aux_long1 = aux1;
    h->aux_long2 = aux2;
    h->subject = subject_;
    h->date_text = PostedDateText(UnixToDate(posted, zone)) + " " + zone_text;
    h->attach_size = attach_size_;
    h->attach_name = attach_name_;
    h->attach_path = attach_path_;
    h->text_base = ToUpper(base_name_);
    h->text_offset = 0;  // set when the text is stored in the base
    h->text_length = static_cast<int32_t>(body_.size());
    return true;
  }

  // Into the base (unless e-mail over a network) and then into the spool
  // file, or, for a base that holds new messages, the validation file.
  bool Deliver(const ResolvedAddress& to, MessageHeader* header) {
    if (network_ == 0 || !is_email()) {
      if (!AppendToMessageBase(env_, base_name_, header, body_, &error_)) return false;
      if (is_email()) {
        // A recipient without a number (a name forwarded to no network)
        // is on no node.
        if (header->to_user_no > 0) {
          SendOnlineMessage(env_, to.from_name + " just sent you some email!", header->to_user_no,
                            0, "");
        }
      } else if (info_.hold_for_validation != 0) {
        return AppendStreamEntry(env_, DataPath("VALIDATE.0"), *header, body_, &error_);
      }
    }
    return AppendStreamEntry(env_, DataPath("SPOOL.NET"), *header, body_, &error_);
  }

  bool FileSentCopy(const MessageHeader& delivered) {
    MessageHeader copy = delivered;
    copy.text_base = kSentBase;
    copy.sent_copy_flag = 1;
    copy.attach_size = 0;
    copy.attach_name.clear();
    copy.attach_path.clear();
    return AppendToMessageBase(env_, kSentBase, &copy, body_, &error_);
  }

  // Without readable statistics nothing is counted. The sender's counter
  // and the statistics are each re-read just before their own bytes are
  // written, so that what the board changed meanwhile in the rest of the
  // records stays.
  bool Count() {
    int16_t failed = 0;
    GetStatToskDat(env_, &failed);
    Counters counters{};
    if (failed != 0 || !CountersFor(kind_, &counters)) return true;
    UserRecord fresh = GetUser(env_, sender_number_, &failed);
    if (failed == 0) {
      if (!Increment(&(fresh.*counters.user_counter), "the sender's message counter", &error_)) {
        return false;
      }
      PutUserFields(env_, sender_number_, fresh, {counters.user_field});
    }
    return AddToStatsPair(env_, counters.stats_pair, &error_);
  }

  const MessageBaseInfo& info_;
  const bool keep_sent_copy_;
  const int32_t signature_choice_;
  std::string base_name_;
  BaseKind kind_ = BaseKind::kNone;
  std::string subject_;
  std::string body_;
  int32_t sender_number_ = 0;
  std::string sender_text_;
  UserRecord sender_;
  int32_t attach_size_ = 0;
  std::string attach_name_, attach_path_;
  // Recipient's network as the address gave it; 0 means no other network.
  double network_ = 0;
  std::string error_;
};

}  // namespace

bool SaveDb(Env& env, const MessageBaseInfo& info, std::string_view from_user,
            std::string_view address, std::string_view subject, std::string_view body,
            std::string_view attachment, int32_t aux1, int32_t aux2, bool keep_sent_copy,
            int32_t signature_choice, std::string_view footer_file) {
  try {
    MessageStore store(env, info, keep_sent_copy, signature_choice);
    if (store.Run(from_user, address, subject, body, attachment, footer_file, aux1, aux2)) {
      return true;
    }
    if (!store.error().empty()) LogFailure(kProcedure, kModule, store.error());
    return false;
  } catch (const std::exception& e) {
    LogFailure(kProcedure, kModule, e.what());
    return false;
  }
}

}  // namespace tamrel
