// File and directory helpers. They never log and never throw: a failure
// answers false, 0 or an empty text. A path argument is trimmed of spaces
// (ShortPathOf excepted); directories and names are joined with a backslash.
// Every file is opened shared, for the one operation, and closed again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

class Env;
class File;

// The trimmed directory, a backslash and the name.
std::string JoinPath(std::string_view dir, std::string_view name);

bool DirExists(Env& env, std::string_view path);
bool FileExists(Env& env, std::string_view path);
bool HasWildcards(std::string_view text);
// Size in bytes when FileExists, else 0.
int64_t FileLength(Env& env, std::string_view path);
// The text after the last backslash of the trimmed path.
std::string FileNameOf(std::string_view path);
// The directory of the trimmed path: the text before its last separator
// (a backslash, or the slash of a system path), the root itself for a file
// in a root ("\\", "/", "C:\\"), "." for a bare name.
std::string DirectoryOf(std::string_view path);
// Env::SyncDir of DirectoryOf(path): the entry of the file at path, and
// every other change of its directory, on the disk.
bool SyncDirectoryOf(Env& env, std::string_view path, std::string* err);
std::string ShortPathOf(Env& env, std::string_view path);
// Creates or empties the file; a non-empty text is written followed by CR LF.
bool WriteTextFile(Env& env, std::string_view path, std::string_view text);
// Writes text (plus CR LF unless no_line_break) at the file's end; with
// append false the file is emptied first.
// err, when given, receives the system's description of a failure.
bool AppendToFile(Env& env, std::string_view path, std::string_view text, bool no_line_break,
                  bool append, std::string* err = nullptr);
// The whole file, byte for byte; empty when missing, a directory or unreadable.
std::string ReadTextFile(Env& env, std::string_view path);
// Like ReadTextFile, but tells a failed read (false) from an empty file.
bool ReadWholeFile(Env& env, std::string_view path, std::string* content);
// Lines split at CR LF into elements 1..n (element 0 empty); false when the
// file does not exist.
bool ReadLines(Env& env, std::string_view path, std::vector<std::string>* lines);
// Empties, then deletes; true when the file is gone (or never was). A
// symbolic link is deleted as a link: the file it leads to is not touched.
bool KillFile(Env& env, std::string_view path);
bool CopyFiles(Env& env, std::string_view source, std::string_view target, bool delete_source);
// The ending of the names this program writes a file's next content under
// before it takes the file's place; the next run removes those a death left.
inline constexpr std::string_view kWorkFileSuffix = ".tamrel-work";
// Gives the file at path exactly this content in one step: the bytes are
// written to path + ".tamrel-work", flushed, and put in path's place
// (ReplaceFileOrRewrite), so the file is never found half written (a crash
// in a rewrite in place aside, see there). When path is a symbolic link, the file
// it leads to is rewritten so (FollowLinks) and the link stays. False, with
// the system's description in *err, when a step fails (ReplaceFileOrRewrite
// refuses, among others); the file is then as it was and the work copy gone.
// The new file's directory is flushed after the switch, so that the content
// lasts a power cut; when only that flush fails, false with *err saying so,
// and the file holds the new content.
bool ReplaceContent(Env& env, std::string_view path, std::string_view bytes, std::string* err);

// Suffix of the copy of a file's old content that RewriteInPlace keeps while
// it rewrites the file. The clean-up of interrupted purges leaves such a file
// alone: after a crash it may hold the only good copy.
inline constexpr char kKeepSuffix[] = ".tamrel-keep";

// Puts source in target's place (Env::ReplaceFile). When that fails because
// another program holds target open so that nothing can be put in its place
// (Env::HeldOpen; a board program on Windows), target is rewritten in place
// instead (RewriteInPlace). False, with *err, when neither could be done.
bool ReplaceFileOrRewrite(Env& env, const std::string& source, const std::string& target,
                          std::string* err);

// Puts source in the place of a target whose previous file the caller holds
// open to follow what is still written into it after the switch
// (Env::ReplacedFileStaysOpen). A target another program holds so that
// nothing can be put in its place is not rewritten in place: the caller's
// handle would see the new bytes as the old file's, and a store the program
// makes meanwhile would land among them. It stays as it is, and *err says
// that another program holds it.
bool ReplaceFollowedFile(Env& env, const std::string& source, const std::string& target,
                         std::string* err);
// ReplaceFollowedFile with ready asked at the last moment before the switch
// and settled right after it (Env::ReplaceFileWhen): *not_ready when ready
// answered false or another program had target open at that moment; the
// caller looks again.
bool ReplaceFollowedFileWhen(Env& env, const std::string& source, const std::string& target,
                             const std::function<bool()>& ready,
                             const std::function<void()>& settled, bool* not_ready,
                             std::string* err);
// How a failure names a file another program keeps open that way.
std::string HeldByAnotherProgram(const std::string& path);

// Whether another program holds the file at path so that nothing can be put
// in its place (Env::HeldOpen), and goes on holding it for half a second:
// not the one operation of a board program's store, but a program that
// keeps the file open. Never so where a held file is renamed over (POSIX).
bool HeldForLong(Env& env, const std::string& path);

// The way out for a target that can't be replaced: keeps a copy of target as
// target + kKeepSuffix, flushed, then writes source's bytes over target and
// gives it source's length, flushed, then deletes source and the kept copy
// (a source that can't be deleted stays behind; target is complete all the
// same). When the rewrite fails the old bytes are written back and the kept
// copy goes; when even that fails the kept copy stays and *err names it.
// Refuses (target untouched) when a kept copy already exists and target
// does not hold its bytes: a run that ended mid-rewrite left it, and it may
// hold the only whole copy. (One that target matches byte for byte goes.)
//
// Unlike a replacement, whoever holds target sees the new bytes through the
// same file; a program that ends mid-rewrite leaves target part new, part
// old, with the old content whole in the kept copy for the sysop.
bool RewriteInPlace(Env& env, const std::string& source, const std::string& target,
                    std::string* err);

// Compares two files byte for byte: *same when they hold the same bytes.
// False, with *err, when either can't be read.
bool SameFileContent(Env& env, const std::string& a, const std::string& b, bool* same,
                     std::string* err);

// Writes bytes at offset, the end of the file as the caller measured it on
// the same open. When the write fails part-way, the part that landed is cut
// off again, unless the file has meanwhile grown past it (another program
// appending): no half record or line is left for the board to read.
bool AppendAt(File* file, int64_t offset, std::string_view bytes, std::string* err);
// The same at the file's end as it is when the bytes go down (the system's
// append), for files that several programs append to.
bool AppendWhole(File* file, std::string_view bytes, std::string* err);
// The same while no other program writes the file (File::AppendAlone), for
// what the purge carries into a file the board stores into meanwhile.
bool AppendWholeAlone(File* file, std::string_view bytes, std::string* err);
bool MoveFiles(Env& env, std::string_view source, std::string_view target);
// The file that path names once symbolic links are followed (a relative
// link target counts from the link's directory), so that a file rewritten
// through a work copy is rewritten where it lives and the link stays. The
// trimmed path itself when it is no link, when its links loop, or where
// links are not followed (Env::ResolveLink).
std::string FollowLinks(Env& env, std::string_view path);

}  // namespace tamrel
