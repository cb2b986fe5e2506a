#include "board/records.h"

#include <algorithm>

namespace tamrel {

SystemPaths DecodeSystemPaths(const uint8_t* bytes) {
  namespace L = sys_paths_layout;
  SystemPaths p;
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
  std::copy(p.raw.begin(), p.raw.end(), out);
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
  u.handle = GetText(b, L::kHandle);
  u.real_name = GetText(b, L::kRealName);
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
  std::copy(u.raw.begin(), u.raw.end(), out);
  PutText(out, L::kHandle, u.handle);
  PutText(out, L::kRealName, u.real_name);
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
  e.user_number = GetInt16(b, L::kUserNumber);
  return e;
}

void EncodeUserIndexRecord(const UserIndexRecord& e, uint8_t* out) {
  namespace L = user_index_layout;
  std::copy(e.raw.begin(), e.raw.end(), out);
  PutText(out, L::kRealName, e.real_name);
  PutText(out, L::kHandle, e.handle);
  PutInt16(out, L::kUserNumber, e.user_number);
}

StatsRecord DecodeStatsRecord(const uint8_t* b) {
  namespace L = stats_layout;
  StatsRecord s;
  std::copy(b, b + L::kSize, s.raw.begin());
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
  n.online_user = GetInt32(b, node_layout::kOnlineUser);
  return n;
}

void EncodeNodeRecord(const NodeRecord& n, uint8_t* out) {
  std::copy(n.raw.begin(), n.raw.end(), out);
  PutInt32(out, node_layout::kOnlineUser, n.online_user);
}

}  // namespace tamrel
