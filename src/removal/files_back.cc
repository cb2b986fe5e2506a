#include "removal/files_back.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "board/layouts.h"
#include "board/record_codec.h"
#include "board/record_io.h"
#include "board/sys_paths.h"
#include "common/error_log.h"
#include "common/file_util.h"
#include "common/text.h"
#include "removal/base_replacement.h"
#include "removal/handle_list.h"
#include "removal/message_base_purge.h"
#include "removal/put_back_places.h"
#include "removal/scrub_user.h"

namespace tamrel {
namespace {

constexpr char kProcedure[] = "RestoreUsers";
constexpr char kModule[] = "modNalk";
namespace mh = message_header_layout;

// A put-back's note on one file (UNDOING, BACK): for whom, and the step.
struct StepNote {
  std::set<int32_t> users;
  bool everyone = false;  // an earlier version's note: every user of its archive
  int64_t step = 0;       // 0 for an earlier version's
  bool For(int32_t user) const { return everyone || users.count(user) != 0; }
};

using Notes = std::map<std::string, std::vector<StepNote>>;

// How far one archive's purge got with each file it rewrote, and the
// put-backs since.
struct Progress {
  std::vector<std::string> rewritten;  // noted DONE (in that order), then SWITCHING only
  std::set<std::string> done;
  Notes undoing, back;
};

bool ReadNotes(const PurgeArchive& archive, const char* file, Notes* notes, std::string* err) {
  std::vector<ArchiveEntry> entries;
  if (!archive.Read(file, &entries, err)) return false;
  for (const ArchiveEntry& e : entries) {
    if (e.fields.empty()) continue;
    StepNote note;
    if (e.fields.size() >= 3) {
      note.users = UsersOfField(e.fields[1]);
      note.step = e.Number(2);
    } else {
      note.everyone = true;
    }
    (*notes)[e.fields[0]].push_back(std::move(note));
  }
  return true;
}

bool ReadProgress(const PurgeArchive& archive, Progress* p, std::string* err) {
  std::vector<ArchiveEntry> switching, done;
  if (!archive.Read(kArchivedSwitching, &switching, err) ||
      !archive.Read(kArchivedDone, &done, err) ||
      !ReadNotes(archive, kArchivedUndoing, &p->undoing, err) ||
      !ReadNotes(archive, kArchivedBack, &p->back, err)) {
    return false;
  }
  for (const ArchiveEntry& e : done) {
    if (!e.fields.empty() && p->done.insert(e.fields[0]).second)
      p->rewritten.push_back(e.fields[0]);
  }
  for (const ArchiveEntry& e : switching) {
    if (!e.fields.empty() &&
        std::find(p->rewritten.begin(), p->rewritten.end(), e.fields[0]) == p->rewritten.end()) {
      p->rewritten.push_back(e.fields[0]);
    }
  }
  return true;
}

bool Note(PurgeArchive* archive, const char* file, const std::vector<ArchiveField>& fields,
          std::string* err) {
  return archive->Add(file, fields, err) && archive->Flush(err);
}

// Whether items are in their file: every one, none, or some (which no
// rewrite of ours leaves).
enum class Found { kAll, kNone, kSome };

Found Tally(size_t found, size_t of) {
  return found == of ? Found::kAll : found == 0 ? Found::kNone : Found::kSome;
}

// One file a purge rewrote (a message base, a handle list) and what the
// archives of the purge took out of it.
class TakenFile {
 public:
  struct Item {
    int32_t owner = 0;
    TakenItem taken;
  };

  virtual ~TakenFile() = default;
  const std::string& name() const { return name_; }
  std::vector<Item>& items() { return items_; }
  const std::vector<Item>& items() const { return items_; }

  // Reads what the archive, the purge-th of the group, took of the file.
  virtual bool Read(size_t purge, const PurgeArchive& archive, std::string* err) = 0;
  // "the messages of EMAIL", "the lines of <list>".
  virtual std::string What() const = 0;
  // One item, for a dry run's list.
  virtual std::string Describe(size_t item) const = 0;
  // What the item is, wherever it lies: the same item kept by two archives
  // of the purge has the same key.
  virtual std::string Key(size_t item) const = 0;
  // Whether the file holds the items, where at says they stand.
  virtual Found There(const std::vector<size_t>& items, const std::vector<ItemPlace>& at) const = 0;
  // Puts the items back where at says; false, with *why, when the file is
  // left as it was.
  virtual bool PutBack(const std::vector<size_t>& items, const std::vector<ItemPlace>& at,
                       std::string* why) const = 0;

 protected:
  TakenFile(Env& env, std::string name) : env_(env), name_(std::move(name)) {}
  Env& env() const { return env_; }
  void Add(int32_t owner, const TakenItem& taken) { items_.push_back({owner, taken}); }

 private:
  Env& env_;
  std::string name_;
  std::vector<Item> items_;
};

int32_t OffsetOf(const std::string& header) {
  return GetInt32(reinterpret_cast<const uint8_t*>(header.data()), mh::kTextOffset);
}

class BaseTaken : public TakenFile {
 public:
  BaseTaken(Env& env, const std::string& base)
      : TakenFile(env, base),
        by_sender_(OwnedBySender(base)),
        dat_(BaseFiles(env, Trim(LoadedPaths().message_dir), base).dat) {}

  bool Read(size_t purge, const PurgeArchive& archive, std::string* err) override {
    std::vector<ArchiveEntry> entries;
    if (!archive.Read(name(), &entries, err)) return false;
    for (const ArchiveEntry& e : entries) {
      if (e.fields.size() != 3 || e.fields[1].size() != mh::kSize) continue;
      ArchivedMessage m{e.Number(0), e.fields[1], e.fields[2]};
      const auto* header = reinterpret_cast<const uint8_t*>(m.header.data());
      const int32_t offset = OffsetOf(m.header);
      Add(GetInt32(header, by_sender_ ? mh::kFromUserNo : mh::kToUserNo),
          {purge, m.place, offset >= 1 ? int64_t{offset} - 1 : -1,
           static_cast<int64_t>(m.text.size())});
      messages_.push_back(std::move(m));
    }
    return true;
  }

  std::string What() const override { return "the messages of " + name(); }

  std::string Describe(size_t item) const override {
    const auto* h = reinterpret_cast<const uint8_t*>(messages_[item].header.data());
    return name() + ": message " + DecimalText(GetInt32(h, mh::kMessageId)) + " from " +
           Trim(GetText(h, mh::kFromName)) + " to " + Trim(GetText(h, mh::kToName)) + ", \"" +
           Trim(GetText(h, mh::kSubject)) + "\"";
  }

  // The header but where its text lies: a text put back where the file no
  // longer reached points elsewhere.
  std::string Key(size_t item) const override { return KeyOf(messages_[item].header); }

  Found There(const std::vector<size_t>& items, const std::vector<ItemPlace>&) const override {
    std::string dat, err;
    if (!ReadAllBytes(env(), dat_, &dat, &err)) return Found::kNone;
    std::multiset<std::string> there;
    for (size_t at = 0; at + mh::kSize <= dat.size(); at += mh::kSize) {
      there.insert(KeyOf(std::string_view(dat).substr(at, mh::kSize)));
    }
    size_t found = 0;
    for (size_t i : items) {
      auto it = there.find(Key(i));
      if (it == there.end()) continue;
      there.erase(it);
      ++found;
    }
    return Tally(found, items.size());
  }

  bool PutBack(const std::vector<size_t>& items, const std::vector<ItemPlace>& at,
               std::string* why) const override {
    std::vector<ArchivedMessage> back;
    for (size_t i : items) {
      ArchivedMessage m = messages_[i];
      m.place = at[i].place;
      if (OffsetOf(m.header) >= 1 && at[i].text_at >= 0) {
        PutInt32(reinterpret_cast<uint8_t*>(m.header.data()), mh::kTextOffset,
                 static_cast<int32_t>(std::min<int64_t>(at[i].text_at + 1, INT32_MAX)));
      }
      back.push_back(std::move(m));
    }
    return PutMessagesBack(env(), name(), std::move(back), why);
  }

 private:
  static std::string KeyOf(std::string_view header) {
    std::string key(header.substr(0, mh::kSize));
    std::fill_n(key.begin() + static_cast<ptrdiff_t>(mh::kTextOffset.offset), 4, '\0');
    return key;
  }

  bool by_sender_;
  std::string dat_;
  std::vector<ArchivedMessage> messages_;  // by item
};

class ListTaken : public TakenFile {
 public:
  ListTaken(Env& env, const std::string& path) : TakenFile(env, path) {}

  bool Read(size_t purge, const PurgeArchive& archive, std::string* err) override {
    std::vector<ArchiveEntry> entries;
    if (!archive.Read(kArchivedLines, &entries, err)) return false;
    for (const ArchiveEntry& e : entries) {
      if (e.fields.size() != 3 || e.fields[0] != name()) continue;
      Add(HandleLineOwner(e.fields[2]), {purge, e.Number(1), -1, 0});
      lines_.push_back(e.fields[2]);
    }
    return true;
  }

  std::string What() const override { return "the lines of " + name(); }
  std::string Describe(size_t item) const override {
    return name() + ": the line \"" + lines_[item] + "\"";
  }
  std::string Key(size_t item) const override { return lines_[item]; }

  Found There(const std::vector<size_t>& items, const std::vector<ItemPlace>& at) const override {
    std::vector<std::string> now;  // [0] empty, then the lines
    if (!ReadLines(env(), name(), &now)) return Found::kNone;
    size_t found = 0;
    for (size_t i : items) {
      const int64_t place = at[i].place;
      if (place >= 0 && static_cast<size_t>(place) + 1 < now.size() &&
          now[static_cast<size_t>(place) + 1] == lines_[i]) {
        ++found;
      }
    }
    return Tally(found, items.size());
  }

  bool PutBack(const std::vector<size_t>& items, const std::vector<ItemPlace>& at,
               std::string* why) const override {
    std::vector<PlacedLine> back;
    back.reserve(items.size());
    for (size_t i : items) back.emplace_back(at[i].place, lines_[i]);
    if (PutLinesBack(env(), name(), std::move(back))) return true;
    *why = "its rewrite failed (the line before says why)";
    return false;
  }

 private:
  std::vector<std::string> lines_;  // by item
};

bool IsPath(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// Puts back the users' items of one file the purge rewrote, across the
// archives of the purge (purge[0] the earliest).
class FileBack {
 public:
  FileBack(const std::vector<PurgeArchive*>& purge, const std::vector<Progress>& progress,
           TakenFile* file, const std::set<int32_t>& users, PutBackLog* log)
      : purge_(purge), progress_(progress), file_(*file), users_(users), log_(log) {}

  void Run() {
    std::string err;
    for (size_t p = 0; p < purge_.size(); ++p) {
      const std::vector<std::string>& rewritten = progress_[p].rewritten;
      if (std::find(rewritten.begin(), rewritten.end(), file_.name()) == rewritten.end()) continue;
      if (!file_.Read(p, *purge_[p], &err)) {
        return log_->Failed(0, file_.What(), "can't read " + purge_[p]->dir() + ": " + err);
      }
    }
    if (file_.items().empty() || !KeepWhatWentOut()) return;
    MarkThere();
    if (!SettleLastStep()) return;
    PutBackNow();
  }

 private:
  using Item = TakenFile::Item;

  const std::vector<StepNote>& Undoing(size_t p) const { return NotesIn(progress_[p].undoing); }
  const std::vector<StepNote>& Back(size_t p) const { return NotesIn(progress_[p].back); }
  const std::vector<StepNote>& NotesIn(const Notes& notes) const {
    static const std::vector<StepNote> kNone;
    auto it = notes.find(file_.name());
    return it == notes.end() ? kNone : it->second;
  }

  std::vector<size_t> ItemsOf(size_t p) const {
    std::vector<size_t> of;
    for (size_t i = 0; i < file_.items().size(); ++i) {
      if (file_.items()[i].taken.purge == p) of.push_back(i);
    }
    return of;
  }

  // A file's refusal: once in the log, or for each item of the users in a
  // dry run's list.
  void Refuse(const std::vector<size_t>& items, const std::string& why) const {
    if (!log_->dry()) return log_->Refused(0, file_.What(), why);
    for (size_t i : items) {
      const int32_t owner = file_.items()[i].owner;
      if (users_.count(owner) != 0) log_->Refused(owner, file_.Describe(i), why);
    }
  }

  // Whether the rewrite of the p-th archive's purge went in. DONE says so,
  // and so does a put-back begun since; a rewrite only noted as about to go
  // in (the run stopped, or lost power, before DONE) did not when a later
  // archive of the purge took the same items again (they were there when
  // it began), and otherwise went in when the file holds none of what the
  // archive holds of it and never did when it holds all of it. Part of it:
  // the sysop is told, and nothing goes back.
  bool WentIn(size_t p) const {
    if (progress_[p].done.count(file_.name()) != 0 || !Undoing(p).empty()) return true;
    const std::vector<size_t> mine = ItemsOf(p);
    std::set<std::string> keys;
    for (size_t i : mine) keys.insert(file_.Key(i));
    for (size_t i = 0; i < file_.items().size(); ++i) {
      if (file_.items()[i].taken.purge > p && keys.count(file_.Key(i)) != 0) return false;
    }
    std::vector<ItemPlace> at(file_.items().size());
    for (size_t i : mine) at[i] = {file_.items()[i].taken.place, file_.items()[i].taken.text_at};
    switch (file_.There(mine, at)) {
      case Found::kNone:
        return true;
      case Found::kAll:
        return false;
      case Found::kSome:
        Refuse(mine,
               "the purge stopped while it rewrote the file, and part of what it took is there "
               "still; the rest stays in the archive");
        return false;
    }
    return false;
  }

  // Leaves out the items of the archives whose rewrite never went in: the
  // file holds them still. False when nothing is left.
  bool KeepWhatWentOut() {
    std::vector<bool> went_in(purge_.size());
    for (size_t p = 0; p < purge_.size(); ++p) went_in[p] = !ItemsOf(p).empty() && WentIn(p);
    std::erase_if(file_.items(), [&](const Item& item) { return !went_in[item.taken.purge]; });
    return !file_.items().empty();
  }

  // The items back in the file already, as the notes of earlier put-backs say.
  void MarkThere() {
    for (Item& item : file_.items()) {
      for (const StepNote& note : Back(item.taken.purge)) {
        item.taken.there = item.taken.there || note.For(item.owner);
      }
    }
  }

  // The users of the p-th archive's notes of the step.
  std::set<int32_t> StepUsers(const std::vector<StepNote>& notes, int64_t step,
                              bool* everyone) const {
    std::set<int32_t> users;
    for (const StepNote& note : notes) {
      if (note.step != step) continue;
      users.insert(note.users.begin(), note.users.end());
      *everyone = *everyone || note.everyone;
    }
    return users;
  }

  // A put-back that began and was never noted as gone in (the run stopped,
  // or lost power): the last one of all the archives' notes on the file,
  // as each put-back settles the one before it first (an earlier version
  // put back each archive of the purge on its own: the last of each). The
  // file tells whether it went in. False when it is part there (nothing
  // more goes back into the file).
  bool SettleLastStep() {
    int64_t last = -1;
    for (size_t p = 0; p < purge_.size(); ++p) {
      for (const StepNote& note : Undoing(p)) last = std::max(last, note.step);
    }
    if (last < 0) return true;
    std::vector<size_t> begun;  // archives whose notes have that step
    for (size_t p = 0; p < purge_.size(); ++p) {
      bool everyone = false;
      if (!StepUsers(Undoing(p), last, &everyone).empty() || everyone) begun.push_back(p);
    }
    if (last > 0) return Settle(begun, last);
    for (size_t p : begun) {
      if (!Settle({p}, last)) return false;
    }
    return true;
  }

  bool NotedBack(size_t p, int64_t step) const {
    bool everyone = false;
    return !StepUsers(Back(p), step, &everyone).empty() || everyone;
  }

  // Settles the step that the archives begun noted as begun.
  bool Settle(const std::vector<size_t>& begun, int64_t step) {
    bool noted_back = false;
    for (size_t p : begun) noted_back = noted_back || NotedBack(p, step);
    // Its items: those of the users it was for that are not back yet.
    std::vector<size_t> items;
    std::map<size_t, std::pair<std::set<int32_t>, bool>> whom;
    for (size_t p : begun) {
      bool everyone = false;
      std::set<int32_t> users = StepUsers(Undoing(p), step, &everyone);
      for (size_t i : ItemsOf(p)) {
        const Item& item = file_.items()[i];
        if (!item.taken.there && (everyone || users.count(item.owner) != 0)) items.push_back(i);
      }
      whom[p] = {std::move(users), everyone};
    }
    if (items.empty()) return true;
    if (!noted_back) {
      for (size_t i : items) file_.items()[i].taken.back = true;
      const Found found = file_.There(items, PlacesOnceBack(Taken()));
      for (size_t i : items) file_.items()[i].taken.back = false;
      if (found == Found::kNone) return true;
      if (found == Found::kSome) {
        Refuse(items,
               "part of it is back already (an /UNDO that stopped part-way); the rest stays in " +
                   purge_.back()->dir());
        return false;
      }
    }
    // It went in: noted so where it was not yet.
    std::string err;
    for (size_t p : begun) {
      if (NotedBack(p, step) || log_->dry()) continue;
      const auto& [users, everyone] = whom[p];
      const bool noted =
          everyone ? Note(purge_[p], kArchivedBack, {file_.name()}, &err)
                   : Note(purge_[p], kArchivedBack, {file_.name(), UsersField(users), step}, &err);
      if (!noted) {
        log_->Failed(0, file_.What(), err);
        return false;
      }
    }
    for (size_t i : items) file_.items()[i].taken.there = true;
    return true;
  }

  std::vector<TakenItem> Taken() const {
    std::vector<TakenItem> taken;
    for (const Item& item : file_.items()) taken.push_back(item.taken);
    return taken;
  }

  // The users' items not back yet go back in one rewrite of the file, noted
  // in each archive they came from before (UNDOING) and after (BACK).
  void PutBackNow() {
    std::vector<size_t> now;
    std::set<size_t> from;
    int64_t step = 0;
    for (size_t p = 0; p < purge_.size(); ++p) {
      for (const StepNote& note : Undoing(p)) step = std::max(step, note.step);
    }
    ++step;
    for (size_t i = 0; i < file_.items().size(); ++i) {
      const Item& item = file_.items()[i];
      if (item.taken.there || users_.count(item.owner) == 0) continue;
      now.push_back(i);
      from.insert(item.taken.purge);
    }
    if (now.empty()) return;
    if (log_->dry()) {
      for (size_t i : now) log_->Goes(file_.items()[i].owner, file_.Describe(i));
      return;
    }
    const std::vector<ArchiveField> note = {file_.name(), UsersField(users_), step};
    std::string err;
    for (size_t p : from) {
      if (!Note(purge_[p], kArchivedUndoing, note, &err)) return log_->Failed(0, file_.What(), err);
    }
    for (size_t i : now) file_.items()[i].taken.back = true;
    if (!file_.PutBack(now, PlacesOnceBack(Taken()), &err)) {
      return log_->Failed(0, file_.What(), err);
    }
    for (size_t p : from) {
      if (!Note(purge_[p], kArchivedBack, note, &err)) return log_->Failed(0, file_.What(), err);
    }
  }

  const std::vector<PurgeArchive*>& purge_;
  const std::vector<Progress>& progress_;
  TakenFile& file_;
  const std::set<int32_t>& users_;
  PutBackLog* log_;
};

}  // namespace

void PutBackLog::Goes(int32_t user, const std::string& what) const {
  if (dry_ != nullptr) dry_->push_back({user, what, ""});
}

void PutBackLog::Refused(int32_t user, const std::string& what, const std::string& why) const {
  if (dry_ != nullptr) {
    dry_->push_back({user, what, why});
  } else {
    LogFailure(kProcedure, kModule, what + " is not put back: " + why);
    if (refused_ != nullptr) refused_->push_back({user, what, why});
  }
}

void PutBackLog::Failed(int32_t user, const std::string& what, const std::string& why) {
  Refused(user, what, why + "; the next /UNDO tries again");
  retry_ = true;
}

bool FilesBack(Env& env, const std::vector<PurgeArchive*>& purge, const std::set<int32_t>& users,
               PutBackLog* log) {
  std::vector<Progress> progress(purge.size());
  std::vector<std::string> names;
  std::string err;
  for (size_t p = 0; p < purge.size(); ++p) {
    if (!ReadProgress(*purge[p], &progress[p], &err)) {
      LogFailure(kProcedure, kModule, "can't read " + purge[p]->dir() + ": " + err);
      return false;
    }
    for (const std::string& name : progress[p].rewritten) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  // The lists first, then the bases, as a purge takes them the other way.
  for (bool lists : {true, false}) {
    for (const std::string& name : names) {
      if (IsPath(name) != lists) continue;
      std::unique_ptr<TakenFile> file;
      if (lists) {
        file = std::make_unique<ListTaken>(env, name);
      } else {
        file = std::make_unique<BaseTaken>(env, name);
      }
      FileBack(purge, progress, file.get(), users, log).Run();
    }
  }
  return true;
}

}  // namespace tamrel
