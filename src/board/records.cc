/*
 * Converts the board's records between stored bytes and structs, one decoder and one encoder per
 * record type. A decoder copies the whole record into raw and then fills the named fields from the
 * same bytes; an encoder lays raw down first and writes the named fields over it. A named field
 * therefore wins over raw, and a change made to raw inside a named field's bytes is lost on
 * encoding. No length is passed, so each buffer must hold at least the layout's kSize bytes.
 * Values are neither checked nor trimmed, and no function reports a failure.
 */
#include "board/records.h"

#include <algorithm>

namespace tamrel {

SystemPaths DecodeSystemPaths(const uint8_t* bytes) {
  namespace L = sys_paths_layout;
  SystemPaths p;
  // raw also takes the bytes that the fields below cover. Since text keeps its full width,
  // decoding and encoding without a change gives back identical bytes.
  std::copy(bytes, bytes + L::kSize, p.raw.begin());
  p.main_dir = GetText(bytes, L::kMainDir);
  p.data_dir = GetText(bytes, L::kDataDir);
  p.text_dir = GetText(bytes, L::kTextDir);
  p.node_dir = GetText(bytes, L::kNodeDir);
  p.temp_dir = GetText(bytes, L::kTempDir);
  p.message_dir = GetText(bytes, L::kMessageDir);
  p.attach_dir = GetText(bytes, L::kAttachDir);
  return p;
}

void EncodeSystemPaths(const SystemPaths& p, uint8_t* out) {
  namespace L = sys_paths_layout;
  // Has to come before the PutText calls; copied afterwards, raw would replace every changed
  // directory with its old bytes.
  std::copy(p.raw.begin(), p.raw.end(), out);
  // Cutting is silent: a directory longer than its field is stored as a different, shorter path,
  // and the caller gets no sign of it.
  PutText(out, L::kMainDir, p.main_dir);
  PutText(out, L::kDataDir, p.data_dir);
  PutText(out, L::kTextDir, p.text_dir);
  PutText(out, L::kNodeDir, p.node_dir);
  PutText(out, L::kTempDir, p.temp_dir);
  PutText(out, L::kMessageDir, p.message_dir);
  PutText(out, L::kAttachDir, p.attach_dir);
}

UserRecord DecodeUserRecord(const uint8_t* b) {
  namespace L = user_layout;
  UserRecord u;
  std::copy(b, b + L::kSize, u.raw.begin());
  // A name shorter than the field comes back with its trailing spaces, so comparing it directly
  // with an unpadded name fails.
  u.handle = GetText(b, L::kHandle);
  u.real_name = GetText(b, L::kRealName);
  // The sign is kept: stored bytes FF FF give -1, not 65535.
  u.email_forward = GetInt16(b, L::kEmailForward);
  u.forward_name = GetText(b, L::kForwardName);
  u.forward_user_number = GetInt32(b, L::kForwardUserNumber);
  u.forward_system = GetText(b, L::kForwardSystem);
  u.forward_network = GetInt16(b, L::kForwardNetwork);
  u.flags = GetText(b, L::kFlags);
  u.cleared_on_delete = GetInt32(b, L::kClearedOnDelete);
  u.security_level = GetInt16(b, L::kSecurityLevel);
  u.deleted = GetInt16(b, L::kDeleted);
  u.calls = GetInt32(b, L::kCalls);
  u.signature1 = GetText(b, L::kSignature1);
  u.signature2 = GetText(b, L::kSignature2);
  u.uploads = GetInt32(b, L::kUploads);
  u.upload_kb = GetInt32(b, L::kUploadKb);
  u.downloads = GetInt32(b, L::kDownloads);
  u.download_kb = GetInt32(b, L::kDownloadKb);
  u.posts = GetInt32(b, L::kPosts);
  u.emails_sent = GetInt32(b, L::kEmailsSent);
  u.last_call = GetInt32(b, L::kLastCall);
  return u;
}

void EncodeUserRecord(const UserRecord& u, uint8_t* out) {
  namespace L = user_layout;
  // For a user built from scratch raw is all zero, so bytes outside the named fields are written
  // as zeros.
  std::copy(u.raw.begin(), u.raw.end(), out);
  PutText(out, L::kHandle, u.handle);
  PutText(out, L::kRealName, u.real_name);
  // The layout constant's type guards the width: an Int32Field passed to PutInt16 does not
  // compile. The value has no such guard, and an int32_t given here would be narrowed without an
  // error.
  PutInt16(out, L::kEmailForward, u.email_forward);
  PutText(out, L::kForwardName, u.forward_name);
  PutInt32(out, L::kForwardUserNumber, u.forward_user_number);
  PutText(out, L::kForwardSystem, u.forward_system);
  PutInt16(out, L::kForwardNetwork, u.forward_network);
  PutText(out, L::kFlags, u.flags);
  PutInt32(out, L::kClearedOnDelete, u.cleared_on_delete);
  PutInt16(out, L::kSecurityLevel, u.security_level);
  PutInt16(out, L::kDeleted, u.deleted);
  PutInt32(out, L::kCalls, u.calls);
  PutText(out, L::kSignature1, u.signature1);
  PutText(out, L::kSignature2, u.signature2);
  PutInt32(out, L::kUploads, u.uploads);
  PutInt32(out, L::kUploadKb, u.upload_kb);
  PutInt32(out, L::kDownloads, u.downloads);
  PutInt32(out, L::kDownloadKb, u.download_kb);
  PutInt32(out, L::kPosts, u.posts);
  PutInt32(out, L::kEmailsSent, u.emails_sent);
  PutInt32(out, L::kLastCall, u.last_call);
}

UserIndexRecord DecodeUserIndexRecord(const uint8_t* b) {
  namespace L = user_index_layout;
  UserIndexRecord e;
  std::copy(b, b + L::kSize, e.raw.begin());
  e.real_name = GetText(b, L::kRealName);
  e.handle = GetText(b, L::kHandle);
  // The index stores the user number in 16 bits, so its highest value is 32767, while the user
  // numbers in UserRecord and MessageHeader take 32 bits.
  e.user_number = GetInt16(b, L::kUserNumber);
  return e;
}

void EncodeUserIndexRecord(const UserIndexRecord& e, uint8_t* out) {
  namespace L = user_index_layout;
  std::copy(e.raw.begin(), e.raw.end(), out);
  // real_name comes before handle here, the reverse of UserRecord. Both are strings, so swapping
  // them would still compile.
  PutText(out, L::kRealName, e.real_name);
  PutText(out, L::kHandle, e.handle);
  PutInt16(out, L::kUserNumber, e.user_number);
}

StatsRecord DecodeStatsRecord(const uint8_t* b) {
  namespace L = stats_layout;
  StatsRecord s;
  std::copy(b, b + L::kSize, s.raw.begin());
  // The six counters lie one after another from byte 52, four bytes each, in the order read here:
  // message_count2, the fourth, is at 52 + 3 * 4 = 64.
  s.file_count1 = GetInt32(b, L::kFileCount1);
  s.file_count2 = GetInt32(b, L::kFileCount2);
  s.message_count1 = GetInt32(b, L::kMessageCount1);
  s.message_count2 = GetInt32(b, L::kMessageCount2);
  s.email_count1 = GetInt32(b, L::kEmailCount1);
  s.email_count2 = GetInt32(b, L::kEmailCount2);
  return s;
}

void EncodeStatsRecord(const StatsRecord& s, uint8_t* out) {
  namespace L = stats_layout;
  // The counters cover 24 of the 88 bytes; the other 64 come from raw alone. To change a counter,
  // start from a decoded record, as a default one puts zeros there.
  std::copy(s.raw.begin(), s.raw.end(), out);
  PutInt32(out, L::kFileCount1, s.file_count1);
  PutInt32(out, L::kFileCount2, s.file_count2);
  PutInt32(out, L::kMessageCount1, s.message_count1);
  PutInt32(out, L::kMessageCount2, s.message_count2);
  PutInt32(out, L::kEmailCount1, s.email_count1);
  PutInt32(out, L::kEmailCount2, s.email_count2);
}

NodeRecord DecodeNodeRecord(const uint8_t* b) {
  NodeRecord n;
  std::copy(b, b + node_layout::kSize, n.raw.begin());
  // Bytes FF FF FF FF give -1, so a test for an empty node has to accept negative values as well
  // as 0.
  n.online_user = GetInt32(b, node_layout::kOnlineUser);
  return n;
}

void EncodeNodeRecord(const NodeRecord& n, uint8_t* out) {
  // To change online_user, decode the node's current record first; a default NodeRecord would put
  // zeros over the bytes outside that field.
  std::copy(n.raw.begin(), n.raw.end(), out);
  PutInt32(out, node_layout::kOnlineUser, n.online_user);
}

MessageHeader DecodeMessageHeader(const uint8_t* b) {
  namespace L = message_header_layout;
  MessageHeader h;
  std::copy(b, b + L::kSize, h.raw.begin());
  h.from_user_no = GetInt32(b, L::kFromUserNo);
  h.to_user_no = GetInt32(b, L::kToUserNo);
  h.from_name = GetText(b, L::kFromName);
  h.to_name = GetText(b, L::kToName);
  h.from_system_id = GetText(b, L::kFromSystemId);
  h.to_system_id = GetText(b, L::kToSystemId);
  h.from_network = GetInt16(b, L::kFromNetwork);
  h.to_network = GetInt16(b, L::kToNetwork);
  h.posted_time = GetInt32(b, L::kPostedTime);
  h.message_id = GetInt32(b, L::kMessageId);
  h.aux_long1 = GetInt32(b, L::kAuxLong1);
  h.aux_long2 = GetInt32(b, L::kAuxLong2);
  h.subject = GetText(b, L::kSubject);
  h.date_text = GetText(b, L::kDateText);
  h.sent_copy_flag = GetInt32(b, L::kSentCopyFlag);
  h.attach_size = GetInt32(b, L::kAttachSize);
  h.attach_name = GetText(b, L::kAttachName);
  h.attach_path = GetText(b, L::kAttachPath);
  h.text_base = GetText(b, L::kTextBase);
  // Passed on as stored, still counted from 1: a value of 101 means byte 100 counted from 0.
  // Subtracting the 1 is left to the caller, who must test for 0 first.
  h.text_offset = GetInt32(b, L::kTextOffset);
  h.text_length = GetInt32(b, L::kTextLength);
  return h;
}

void EncodeMessageHeader(const MessageHeader& h, uint8_t* out) {
  namespace L = message_header_layout;
  // The spare fields travel only in raw. A header made by copying a decoded one keeps that one's
  // spare bytes; a fresh MessageHeader gives zeros.
  std::copy(h.raw.begin(), h.raw.end(), out);
  PutInt32(out, L::kFromUserNo, h.from_user_no);
  PutInt32(out, L::kToUserNo, h.to_user_no);
  // Text left empty in a new header is stored as spaces over the whole field, not as zero bytes,
  // because PutText pads from the first position.
  PutText(out, L::kFromName, h.from_name);
  PutText(out, L::kToName, h.to_name);
  PutText(out, L::kFromSystemId, h.from_system_id);
  PutText(out, L::kToSystemId, h.to_system_id);
  PutInt16(out, L::kFromNetwork, h.from_network);
  PutInt16(out, L::kToNetwork, h.to_network);
  PutInt32(out, L::kPostedTime, h.posted_time);
  PutInt32(out, L::kMessageId, h.message_id);
  PutInt32(out, L::kAuxLong1, h.aux_long1);
  PutInt32(out, L::kAuxLong2, h.aux_long2);
  PutText(out, L::kSubject, h.subject);
  PutText(out, L::kDateText, h.date_text);
  PutInt32(out, L::kSentCopyFlag, h.sent_copy_flag);
  PutInt32(out, L::kAttachSize, h.attach_size);
  PutText(out, L::kAttachName, h.attach_name);
  PutText(out, L::kAttachPath, h.attach_path);
  PutText(out, L::kTextBase, h.text_base);
  PutInt32(out, L::kTextOffset, h.text_offset);
  PutInt32(out, L::kTextLength, h.text_length);
}

}  // namespace tamrel
