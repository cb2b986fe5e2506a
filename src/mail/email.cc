/*
 * Describes the board's personal e-mail base and stores one e-mail in it. WriteEmail builds the
 * description anew through SetEmailInfo for each call and hands it to SaveDb with the sender's
 * number as text. The attachment directory comes from the loaded paths, so these must be set
 * before either function is called.
 */
#include "mail/email.h"

#include <exception>
#include <string>

#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/text.h"
#include "mail/save_db.h"

namespace tamrel {
namespace {

constexpr char kModule[] = "modNalk";
constexpr size_t kBaseDirWidth = 32;

// Two settings of the board's e-mail base come from program-wide values that
// nothing in this tool assigns.
constexpr int16_t kEmailSettingA = 0;
constexpr int16_t kEmailSettingB = 0;

}  // namespace

MessageBaseInfo SetEmailInfo() {
  MessageBaseInfo info;
  try {
    info.base_name = "EMAIL";
    info.base_dir = Trim(LoadedPaths().attach_dir).substr(0, kBaseDirWidth);
    info.base_title = "Personal Email";
    info.setting1 = 1;
    info.setting2 = "";
    info.settings3 = {kEmailSettingA, 0, kEmailSettingB, 0};
    info.setting4 = 0;
    info.tagline_number = 0;
    info.name_mode = 0;
    info.hold_for_validation = 0;
    info.base_type = "E";
  } catch (const std::exception& e) {
    // The fields set before the exception are still returned; the caller learns of the failure
    // from the log alone.
    LogFailure("SetEmailInfo", kModule, e.what());
  }
  return info;
}

bool WriteEmail(Env& env, int32_t from_user, std::string_view address, std::string_view subject,
                std::string_view body, std::string_view attachment, bool keep_sent_copy,
                int32_t signature_choice, std::string_view footer_file) {
  try {
    const MessageBaseInfo info = SetEmailInfo();
    return SaveDb(env, info, DecimalText(from_user), address, subject, body, attachment, 0, 0,
                  keep_sent_copy, signature_choice, footer_file);
  } catch (const std::exception& e) {
    // A standard exception ends here as a logged false, the same answer as when SaveDb refuses the
    // e-mail.
    LogFailure("WriteEmail", kModule, e.what());
    return false;
  }
}

}  // namespace tamrel
