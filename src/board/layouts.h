// Where every field of the board's record files lies. This is the one place
// that knows the offsets; bytes not named here are carried through unchanged.
#pragma once

#include <cstddef>

#include "board/record_codec.h"

namespace tamrel {

// SYSPATHS.CFG: ten directory paths of 40 characters.
namespace sys_paths_layout {
inline constexpr size_t kSize = 400;
inline constexpr size_t kFieldCount = 10;
inline constexpr size_t kFieldWidth = 40;
inline constexpr TextField kMainDir{0, 40};
inline constexpr TextField kDataDir{80, 40};
inline constexpr TextField kTextDir{160, 40};
inline constexpr TextField kNodeDir{200, 40};
inline constexpr TextField kTempDir{240, 40};
inline constexpr TextField kMessageDir{280, 40};
inline constexpr TextField kAttachDir{320, 40};
}  // namespace sys_paths_layout

// NLKDATA.DAT: the version slots of the board's tool set.
namespace nlk_data_layout {
inline constexpr size_t kSize = 261;
inline constexpr TextField kTamrelSlot{216, 15};  // slot 15 of 17
}  // namespace nlk_data_layout

// USERFILE.DAT: one record per user.
namespace user_layout {
inline constexpr size_t kSize = 1048;
inline constexpr TextField kHandle{0, 40};
inline constexpr TextField kRealName{40, 40};
inline constexpr Int16Field kEmailForward{197};
inline constexpr TextField kForwardName{199, 40};
inline constexpr Int32Field kForwardUserNumber{239};
inline constexpr TextField kForwardSystem{243, 80};
inline constexpr Int16Field kForwardNetwork{323};
inline constexpr TextField kFlags{343, 26};
inline constexpr Int32Field kClearedOnDelete{369};
inline constexpr Int16Field kSecurityLevel{373};
inline constexpr Int16Field kDeleted{381};
inline constexpr Int32Field kCalls{385};
inline constexpr TextField kSignature1{502, 160};
inline constexpr TextField kSignature2{662, 160};
inline constexpr Int32Field kUploads{822};
inline constexpr Int32Field kUploadKb{826};
inline constexpr Int32Field kDownloads{830};
inline constexpr Int32Field kDownloadKb{834};
inline constexpr Int32Field kPosts{838};
inline constexpr Int32Field kEmailsSent{842};
inline constexpr Int32Field kLastCall{914};
}  // namespace user_layout

// USERFILE.IDX: one entry per user.
namespace user_index_layout {
inline constexpr size_t kSize = 82;
inline constexpr TextField kRealName{0, 40};
inline constexpr TextField kHandle{40, 40};
inline constexpr Int16Field kUserNumber{80};
}  // namespace user_index_layout

// <base>.DAT, SPOOL.NET, VALIDATE.0: the message header.
namespace message_header_layout {
inline constexpr size_t kSize = 582;
inline constexpr Int32Field kFromUserNo{0};
inline constexpr Int32Field kToUserNo{4};
inline constexpr TextField kFromName{8, 40};
inline constexpr TextField kToName{48, 40};
inline constexpr TextField kFromSystemId{88, 80};
inline constexpr TextField kToSystemId{168, 80};
inline constexpr Int16Field kFromNetwork{248};
inline constexpr Int16Field kToNetwork{250};
inline constexpr Int32Field kPostedTime{252};
inline constexpr Int32Field kMessageId{256};
inline constexpr Int32Field kAuxLong1{260};
inline constexpr Int32Field kAuxLong2{264};
inline constexpr TextField kSubject{268, 64};
inline constexpr Int16Field kSpare1{332};
inline constexpr TextField kDateText{334, 40};
inline constexpr Int32Field kSentCopyFlag{374};
inline constexpr Int32Field kAttachSize{378};
inline constexpr TextField kAttachName{382, 12};
inline constexpr TextField kAttachPath{394, 64};
inline constexpr Int32Field kSpare2{458};
inline constexpr Int32Field kSpare3{462};
inline constexpr Int32Field kSpare4{466};
inline constexpr TextField kTextBase{470, 8};
inline constexpr Int32Field kTextOffset{478};
inline constexpr Int32Field kTextLength{482};
inline constexpr Int16Field kSpare5{486};
inline constexpr Int16Field kSpare6{488};
inline constexpr Int32Field kSpare7{490};
inline constexpr TextField kSpare8{494, 24};
inline constexpr TextField kSpare9{518, 64};
}  // namespace message_header_layout

// CONTROL.DAT: one record per node, node n at record n + 1.
namespace node_layout {
inline constexpr size_t kSize = 106;
inline constexpr Int32Field kOnlineUser{28};
}  // namespace node_layout

// STATTOSK.DAT: the system statistics.
namespace stats_layout {
inline constexpr size_t kSize = 88;
inline constexpr Int32Field kFileCount1{52};
inline constexpr Int32Field kFileCount2{56};
inline constexpr Int32Field kMessageCount1{60};
inline constexpr Int32Field kMessageCount2{64};
inline constexpr Int32Field kEmailCount1{68};
inline constexpr Int32Field kEmailCount2{72};
}  // namespace stats_layout

// DBSEQ.DAT: the last message number handed out.
namespace seq_layout {
inline constexpr size_t kSize = 4;
inline constexpr Int32Field kLastNumber{0};
}  // namespace seq_layout

// VOTE<n>.DAT: one int16 cell per user.  <base>.QSC: one int32 per user.
namespace vote_layout {
inline constexpr size_t kCellSize = 2;
}
namespace qsc_layout {
inline constexpr size_t kCellSize = 4;
}

}  // namespace tamrel
