// The board's records as plain values. Each carries the bytes it was read
// with (raw); the named fields are decoded from them and, on encoding, put
// back over them, so bytes the tool does not interpret pass through unchanged.
// Text fields hold their full width as stored (padding included).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "board/layouts.h"

namespace tamrel {

struct SystemPaths {
  std::string main_dir, data_dir, text_dir, node_dir, temp_dir, message_dir, attach_dir;
  std::array<uint8_t, sys_paths_layout::kSize> raw{};
};
SystemPaths DecodeSystemPaths(const uint8_t* bytes);
void EncodeSystemPaths(const SystemPaths& paths, uint8_t* out);

struct UserRecord {
  std::string handle, real_name;
  int16_t email_forward = 0;
  std::string forward_name;
  int32_t forward_user_number = 0;
  std::string forward_system;
  int16_t forward_network = 0;
  std::string flags;
  int32_t cleared_on_delete = 0;  // the int32 at offset 369
  int16_t security_level = 0;
  int16_t deleted = 0;
  int32_t calls = 0;
  std::string signature1, signature2;
  int32_t uploads = 0, upload_kb = 0, downloads = 0, download_kb = 0;
  int32_t posts = 0, emails_sent = 0;
  int32_t last_call = 0;
  std::array<uint8_t, user_layout::kSize> raw{};
};
UserRecord DecodeUserRecord(const uint8_t* bytes);
void EncodeUserRecord(const UserRecord& user, uint8_t* out);

inline constexpr char kDeletedMarker[] = "!-*<DELETED>*-!";

struct UserIndexRecord {
  std::string real_name, handle;
  int16_t user_number = 0;
  std::array<uint8_t, user_index_layout::kSize> raw{};
};
UserIndexRecord DecodeUserIndexRecord(const uint8_t* bytes);
void EncodeUserIndexRecord(const UserIndexRecord& entry, uint8_t* out);

// STATTOSK.DAT: the board's statistics; the tool counts stored messages in
// three pairs of counters, one pair per kind of message base.
struct StatsRecord {
  int32_t file_count1 = 0, file_count2 = 0;        // kind "F"
  int32_t message_count1 = 0, message_count2 = 0;  // kind "M"
  int32_t email_count1 = 0, email_count2 = 0;      // kind "E"
  std::array<uint8_t, stats_layout::kSize> raw{};
};
StatsRecord DecodeStatsRecord(const uint8_t* bytes);
void EncodeStatsRecord(const StatsRecord& stats, uint8_t* out);

// CONTROL.DAT: one record per node, node n at record n + 1.
struct NodeRecord {
  int32_t online_user = 0;  // 0 or less when nobody is on the node
  std::array<uint8_t, node_layout::kSize> raw{};
};
NodeRecord DecodeNodeRecord(const uint8_t* bytes);
void EncodeNodeRecord(const NodeRecord& node, uint8_t* out);

// <base>.DAT, SPOOL.NET and VALIDATE.0: one message header. The spare fields
// (Spare1..Spare9) are not interpreted: they stay in raw, all zero in a new
// header.
struct MessageHeader {
  int32_t from_user_no = 0, to_user_no = 0;
  std::string from_name, to_name;
  std::string from_system_id, to_system_id;
  int16_t from_network = 0, to_network = 0;
  int32_t posted_time = 0;
  int32_t message_id = 0;
  int32_t aux_long1 = 0, aux_long2 = 0;
  std::string subject;
  std::string date_text;
  int32_t sent_copy_flag = 0;
  int32_t attach_size = 0;
  std::string attach_name, attach_path;
  std::string text_base;
  int32_t text_offset = 0;  // 1-based position in <text_base>.BIN; 0: none
  int32_t text_length = 0;
  std::array<uint8_t, message_header_layout::kSize> raw{};
};
MessageHeader DecodeMessageHeader(const uint8_t* bytes);
void EncodeMessageHeader(const MessageHeader& header, uint8_t* out);

}  // namespace tamrel
