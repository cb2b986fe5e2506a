/*
 * Turns an address text into the recipient, system and network fields of a stored message and
 * picks the sender's shown name. The address is cut at its first "@" and then at the first "*",
 * and the pieces decide between local and remote. Local mail goes through FindLocalRecipient,
 * which may rewrite all three pieces when the user forwards, so the network is evaluated again
 * afterwards. Network details then settle whether a remote user part stays a number or becomes a
 * name. A false answer leaves *out untouched.
 */
#include "mail/addressing.h"

#include <vector>

#include "board/networks.h"
#include "board/user_file.h"
#include "board/user_index.h"
#include "common/text.h"

namespace tamrel {
namespace {

constexpr int32_t kNetKindNumbered = 1;   // recipients may be named by number alone
constexpr int32_t kNetKindRealNames = 4;  // the network decides on real names

double NumericValue(std::string_view text) { return LeadingNumber(text); }

// Stricter than NumericValue: "3*4" has the value 3 there but is no number here.
bool IsNumber(std::string_view text) {
  double ignored = 0;
  return StrictNumber(text, &ignored);
}

// Reads the local recipient by the number text; false when it cannot be read.
bool ReadRecipient(Env& env, std::string_view number_text, UserRecord* user) {
  int32_t number = 0;
  if (!RoundToInt32(NumericValue(number_text), &number)) return false;
  int16_t failed = 0;
  *user = GetUser(env, number, &failed);
  return failed == 0;
}

// Finds the local recipient named by the user part and follows its
// forwarding; the parts are changed to the mail's new target.
bool FindLocalRecipient(Env& env, const std::string& own_id, std::string* user, std::string* system,
                        std::string* network, UserRecord* recipient) {
  // A name is replaced by its user number first, so that the read below works on number text in
  // both cases.
  if (!IsNumber(*user)) {
    int16_t failed = 0;
    int32_t number = FindUser(env, *user, &failed);
    *user = DecimalText(number);
    if (number == 0 || failed != 0) return false;
  }
  if (!ReadRecipient(env, *user, recipient)) return false;
  if (recipient->email_forward != 1) return true;
  const int32_t target = recipient->forward_user_number;
  if (Trim(recipient->forward_system) == own_id && recipient->forward_network == 1) {
    // Another user of this board: one step only, the target's own
    // forwarding is not followed.
    *user = DecimalText(target);
    // system and network keep the "0" that the caller set, so the mail stays local.
    return ReadRecipient(env, *user, recipient);
  }
  *user = target >= 1 ? DecimalText(target) : Trim(recipient->forward_name);
  *system = Trim(recipient->forward_system);
  *network = DecimalText(recipient->forward_network);
  return true;
}

std::string SenderName(const UserRecord& sender, const MessageBaseInfo& info, bool is_email,
                       double network, const std::vector<std::string>& net) {
  const std::string handle = Trim(sender.handle);
  // Element 2 is the network's kind and element 8 its choice of names (1 means real names). The
  // base's name_mode decides unless this is e-mail to a network of kind 4.
  if (network <= 0 || !is_email || NumericValue(net[2]) != kNetKindRealNames) {
    switch (info.name_mode) {
      case 1:
        return Trim(sender.real_name);
      case 2:
        return "Anonymous";
      default:
        return handle;
    }
  }
  return NumericValue(net[8]) == 1 ? Trim(sender.real_name) : handle;
}

}  // namespace

bool ResolveAddress(Env& env, std::string_view address, const UserRecord& sender,
                    const MessageBaseInfo& info, bool is_email, ResolvedAddress* out) {
  int16_t failed = 0;
  std::string own_id = GetNetEntry(env, 1, "SYSTEMID", &failed);
  if (own_id.empty()) own_id = "0";

  std::vector<std::string> parts, rest;
  SplitToArray("@", address, &parts, 2, 2);
  // Two elements at most, so in "5@OTHER*3*4" the network text is "3*4", whose numeric value is 3.
  // The minimum of 2 makes both elements exist even when the address has no "@" or "*".
  SplitToArray("*", parts[2], &rest, 2, 2);
  std::string user = Trim(parts[1]);
  std::string system = Trim(rest[1]);
  std::string network = Trim(rest[2]);

  const double n = NumericValue(network);
  // With own id BOARD, "5@*1" and "5@BOARD*1" are local, "5@OTHER*1" is remote, and "5@BOARD*3" is
  // remote because the id counts on network 1 alone. Network 0, or one that is no number, is local
  // whatever the system says.
  const bool remote = n != 0 && ((!system.empty() && system != own_id) || n != 1);
  if (!remote) system = network = "0";

  UserRecord recipient;
  if (NumericValue(network) == 0 &&
      !FindLocalRecipient(env, own_id, &user, &system, &network, &recipient)) {
    return false;
  }

  const double net_number = NumericValue(network);
  // Nine empty elements keep net[2] and net[8] readable for local mail and for a network that
  // cannot be read; such a network then has kind 0.
  std::vector<std::string> net(9);
  if (net_number > 0) {
    int16_t net_failed = 0;
    GetNetworkInfo(env, ClampToLong(network), &net, &net_failed);
    if (net_failed != 0 || net.size() < 9) net.assign(9, std::string());
  }

  std::string to_name;
  if (net_number == 0) {
    to_name = Trim(recipient.handle);
  } else if (!(NumericValue(net[2]) == kNetKindNumbered && IsNumber(user))) {
    to_name = user;
    user = "0";
  }

  out->from_system_id = own_id;
  out->to_user = user;
  out->to_name = to_name;
  out->to_system = system;
  out->to_network = network;
  out->from_name = SenderName(sender, info, is_email, net_number, net);
  return true;
}

}  // namespace tamrel
