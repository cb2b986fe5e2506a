/*
 * Opens the archives of past purges to tell which users they hold and which of those are already
 * put back. ShowArchives lists the names under ArchivesRoot, then prints a table or, given a /USER
 * value, passes the names to ShowArchivesOf. Both read an archive's users with ArchivedUsers and
 * learn who is back from ReturnedUsers, which gets the whole purge as PurgeOf and Pointers supply
 * it. No state is kept between calls.
 */
#include "run/archived_purges.h"

#include "board/layouts.h"
#include "board/record_codec.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "console/console.h"
#include "removal/ended_purges.h"
#include "run/archive_housekeeping.h"
#include "run/exemptions.h"
#include "run/warnings.h"

namespace tamrel {
namespace {

// The users of one archive (of a purge's archives) not put back yet.
std::set<int32_t> StillIn(const PurgeArchive& archive, const std::set<int32_t>& returned) {
  std::vector<ArchivedUser> archived;
  // A set, so that a user archived twice counts once when ShowArchives compares sizes.
  std::set<int32_t> in;
  ArchivedUsers(archive, &archived);
  for (const ArchivedUser& u : archived) {
    if (returned.count(u.number) == 0) in.insert(u.number);
  }
  return in;
}

// Where the users /USER names are, archive by archive.
void ShowArchivesOf(Env& env, const std::string& root, const std::vector<std::string>& archives,
                    const std::string& value) {
  bool any = false;
  for (const std::string& name : archives) {
    const PurgeArchive archive(env, JoinPath(root, name));
    // A mark that a purge kept nothing has no users to search.
    if (archive.State() == kArchiveNotKept) continue;
    std::vector<ArchivedUser> held;
    if (!ArchivedUsers(archive, &held)) continue;
    const std::set<int32_t> named = NamedUsers(held, value);
    if (named.empty()) continue;
    // The purge's other archives are opened only once this one holds a named user. Returns are
    // looked up across the whole purge, not in this archive alone.
    const auto members = PurgeOf(env, root, name);
    const std::set<int32_t> returned = ReturnedUsers(Pointers(members));
    std::set<int32_t> shown;  // a user the archive holds twice is named once
    for (const ArchivedUser& u : held) {
      if (named.count(u.number) == 0 || !shown.insert(u.number).second) continue;
      any = true;
      std::string line = "User " + DecimalText(u.number) + " (" + ArchivedHandle(u) + ") ";
      if (returned.count(u.number) != 0) {
        line += "was in the archive " + name + " and is put back.";
      } else {
        line += "is in the archive " + name + ": tamrel /UNDO=" + name;
        line += " /USER=" + DecimalText(u.number) + " puts them back.";
      }
      ConWrite(line, true);
    }
  }
  if (!any) ConWrite("No archive holds a user /USER=" + value + " names.", true);
}

}  // namespace

std::vector<std::unique_ptr<PurgeArchive>> PurgeOf(Env& env, const std::string& root,
                                                   const std::string& name) {
  std::vector<std::unique_ptr<PurgeArchive>> members;
  // Members stay in the order OnePurge gives; the result is empty when they are all marks.
  for (const std::string& member : OnePurge(env, root, name)) {
    auto archive = std::make_unique<PurgeArchive>(env, JoinPath(root, member));
    if (archive->State() != kArchiveNotKept) members.push_back(std::move(archive));
  }
  return members;
}

// The pointers are borrowed, so members must outlive the result.
std::vector<PurgeArchive*> Pointers(const std::vector<std::unique_ptr<PurgeArchive>>& members) {
  std::vector<PurgeArchive*> purge;
  purge.reserve(members.size());
  for (const auto& m : members) purge.push_back(m.get());
  return purge;
}

std::string ArchivedHandle(const ArchivedUser& u) {
  // An entry of any other length, an empty one included, is not read at the entry's offsets; the
  // record gives the handle instead.
  if (u.entry.size() == user_index_layout::kSize) {
    return Trim(
        GetText(reinterpret_cast<const uint8_t*>(u.entry.data()), user_index_layout::kHandle));
  }
  return Trim(GetText(reinterpret_cast<const uint8_t*>(u.record.data()), user_layout::kHandle));
}

std::set<int32_t> NamedUsers(const std::vector<ArchivedUser>& users, const std::string& value) {
  std::set<int32_t> named;
  KeepList list;
  // 5,10-12 is matched by number, while jo-jo is no list and is compared as a handle. The list is
  // consulted only when Parse has accepted it.
  const bool numbers = IsUserList(value) && KeepList::Parse(value, &list);
  const std::string handle = ToLower(Trim(value));
  for (const ArchivedUser& u : users) {
    if (numbers ? list.Contains(u.number) : ToLower(ArchivedHandle(u)) == handle) {
      named.insert(u.number);
    }
  }
  return named;
}

void ShowArchives(Env& env, const std::string& users) {
  const std::string root = ArchivesRoot();
  std::vector<std::string> archives;
  if (!ListArchives(env, root, &archives)) {
    LogFailure("ShowArchives", "modStartup", "can't list " + root);
  }
  // Comes before the empty check because ShowArchivesOf has its own line for finding nobody.
  if (!users.empty()) return ShowArchivesOf(env, root, archives, users);
  if (archives.empty()) {
    ConWrite("No archives.", true);
    return;
  }
  ConWrite("Archive            Users Undone     Removed from", true);
  ConWrite("----------------- ------ ---------- ------------", true);
  for (const std::string& name : archives) {
    const PurgeArchive archive(env, JoinPath(root, name));
    const std::string state = archive.State();
    // The question mark stays when the users or the count can't be read.
    std::string users_text = "?";
    std::string undone = state == kArchiveRestored ? "yes" : "no";
    std::set<int32_t> still_in;
    if (state == kArchiveNotKept) {
      undone = "not kept";
      std::vector<ArchiveEntry> count;
      std::string err;
      if (archive.Read(kArchivedCount, &count, &err) && !count.empty()) {
        users_text = DecimalText(count.back().Number(0));
      }
    } else {
      std::vector<ArchivedUser> archived;
      if (ArchivedUsers(archive, &archived)) {
        // Distinct numbers, to match the set StillIn returns: with users 5, 5 and 7 and none back,
        // both sizes are 2 and the archive shows "no"; counting 3 would show "in part".
        std::set<int32_t> numbers;
        for (const ArchivedUser& u : archived) numbers.insert(u.number);
        users_text = DecimalText(static_cast<int64_t>(numbers.size()));
        if (state != kArchiveRestored) {
          // The archives PurgeOf opens are temporaries that live to the end of this statement, so
          // the pointers stay valid during the call.
          still_in = StillIn(archive, ReturnedUsers(Pointers(PurgeOf(env, root, name))));
          if (still_in.size() < numbers.size()) undone = "in part";
        }
      }
    }
    // An archive goes when it is older than kArchiveDays, hence the extra day: one made on day 100
    // is 30 days old on day 130 and stays, so the table shows day 131.
    ConWrite(PadText(name, 17, " ", "PAD_RIGHT", false) + " " +
                 PadText(users_text, 6, " ", "PAD_LEFT", true) + " " +
                 PadText(undone, 10, " ", "PAD_RIGHT", true) + " " +
                 DayText(DayOfArchive(name) + kArchiveDays + 1),
             true);
    if (!still_in.empty()) ConWrite("  still in it: " + UserListText(still_in), true);
  }
}

}  // namespace tamrel
