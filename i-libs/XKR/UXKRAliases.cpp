/*
 * Finds and reads the alias file, keeps the resulting aliases in one process-wide list and hands
 * them out under a lock. LockedAliases loads the list on demand and keeps the lock held until
 * UnlockAliases, so a pointer into the list must not outlive that bracket. Each alias owns the
 * connexion it spawned. Freeing the list therefore destroys connexions, whose destructors call
 * back into UnregisterSpawnedConnection on the same thread. The order in which pointers are
 * cleared before each delete exists for that callback.
 */
#include "XKR/UXKRAliases.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "Libraries/UCryptedIniFile.h"
#include "Libraries/UFileUtils.h"
#include "Misc/USystemUtils.h"
#include "XKR/StdXKR.h"
#include "XKR/XKR.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"

namespace vt {

VT_IMPLEMENT_CLASS(TXKRAlias, TObject)
VT_IMPLEMENT_CLASS(TXKRAliases, TObject)

namespace {

const char16_t kAliasFileName[] = u"XKRAliases.ini";

// The mutex must be recursive: LockedAliases calls LoadAliases while holding it, and connexions
// destroyed with the list enter it again through UnregisterSpawnedConnection.
struct TAliasState {
  std::recursive_mutex Lock;
  TXKRAliases* List = nullptr;
  // Set when the list object is made; loading a file into an existing list does not renew it, so
  // PurgeAliases measures from creation.
  uint64_t CreatedTick = 0;
};
TAliasState& State() {
  static TAliasState state;
  return state;
}

bool SameNameText(const String& a, const String& b) { return CompareTextFast(a, b) == 0; }

// Parameters that give access: a password (any name holding "PASSWORD", as the trace masks them)
// and a peer connection key.
bool IsSecretParam(const String& name) { return PosText(name, u"PASSWORD") > 0 || SameNameText(name, u"P2PConnectionKey"); }

// Shows every non-empty secret value of lines as "######", also inside a value that is itself a
// comma text of parameters (the DBParams of an alias that relays to another service). True when
// something was masked; a value is rewritten only then.
bool MaskSecretParams(TXStringList& lines, int depth = 0) {
  bool masked = false;
  for (int i = 0; i < lines.Count(); ++i) {
    const String name = lines.Names(i);
    if (name.empty()) continue;
    const String value = lines.ValueFromIndex(i);
    if (IsSecretParam(name)) {
      if (!value.empty()) {
        lines.SetStrings(i, name + u"=######");
        masked = true;
      }
    } else if (depth < 4 && value.find(u'=') != String::npos) {
      // Values are opened at depths 0 to 3, so the recursion ends at depth 4. For example DBParams
      // holding "USER_NAME=bob,PASSWORD=x" is split, its PASSWORD becomes "######", and the joined
      // text replaces the old value.
      TXStringList inner;
      inner.SetCommaText(value);
      if (MaskSecretParams(inner, depth + 1)) {
        lines.SetStrings(i, name + u"=" + inner.CommaText());
        masked = true;
      }
    }
  }
  return masked;
}

// Owned by the user or root, and writable by neither group nor others.
bool TrustedStat(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool TrustedDir(const std::string& dir) {
  struct stat st {};
  return sys::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && TrustedStat(st);
}

}  // namespace

// ---- TXKRAlias

TXKRAlias::TXKRAlias() : FParams(new TXStringList()) {}

TXKRAlias::~TXKRAlias() {
  // Leaving the owner first means that no list walk can meet a half-destroyed alias. Clean has
  // already cleared FOwner, so this step is skipped there.
  if (FOwner) FOwner->Extract(this);
  TXKRConnexion* c = FConnection;
  // Cleared before the delete because the connexion's destructor looks for an alias that still
  // names it.
  FConnection = nullptr;
  delete c;
  delete FParams;
}

// Text without one of the cipher prefixes is stored unchanged. An enciphered value that cannot be
// read, for want of a key or because its length is not a multiple of 8 bytes, becomes an empty
// password.
void TXKRAlias::SetPassWord(const String& value) { FPassWord = DecipherParamValue(value); }

void TXKRAlias::ToParams(TStrings* aParams) const {
  aParams->Assign(FParams);
  // FParams keeps the lines as the file had them, so the password there may still be enciphered;
  // setting both values after the copy makes the deciphered one win.
  aParams->SetValue(u"USER_NAME", FUserName);
  aParams->SetValue(u"PASSWORD", FPassWord);
}

void TXKRAlias::SetupConnection(TXKRConnexion* aConnection) {
  VT_ASSERT(aConnection != nullptr);
  aConnection->SetMiddleware(FMiddleWare);
  TXStringList lines;
  ToParams(&lines);
  aConnection->SetParams(&lines);
  // Skipped when SpawnConnection sets up the alias's own connexion, which has nothing to borrow
  // from itself. Another connexion takes over a user or password only where its own is empty.
  if (FConnection && FConnection != aConnection) {
    TXStringList* target = aConnection->Params();
    const TXStringList* own = FConnection->Params();
    if (target->GetValue(u"User_Name").empty()) target->SetValue(u"User_Name", own->GetValue(u"User_Name"));
    if (target->GetValue(u"Password").empty()) target->SetValue(u"Password", own->GetValue(u"Password"));
  }
}

void TXKRAlias::SpawnConnection() {
  // A second spawn would lose the first connexion; TXKRQuery::ResolveAlias calls this only when
  // Connection() is null.
  VT_ASSERT(FConnection == nullptr);
  FConnection = TXKRConnexion::CreateForAlias();
  SetupConnection(FConnection);
}

// ---- TXKRAliases

TXKRAliases::~TXKRAliases() { Clean(); }

void TXKRAliases::Extract(TXKRAlias* alias) {
  auto it = std::find(FList.begin(), FList.end(), alias);
  if (it != FList.end()) FList.erase(it);
  alias->FOwner = nullptr;
}

void TXKRAliases::Clean() {
  while (!FList.empty()) {
    TXKRAlias* alias = FList.back();
    // Taken out of the list and disowned before the delete, so the destructor does not call
    // Extract and a callback walking the list finds only live aliases.
    FList.pop_back();
    alias->FOwner = nullptr;
    delete alias;
  }
}

TXKRAlias* TXKRAliases::Add() {
  auto* alias = new TXKRAlias();
  alias->FOwner = this;
  FList.push_back(alias);
  return alias;
}

// An index outside the list raises std::out_of_range; a negative one turns into a huge size_t and
// is refused the same way.
TXKRAlias* TXKRAliases::GetAlias(int32_t index) { return FList.at(static_cast<size_t>(index)); }

TXKRAlias* TXKRAliases::AliasByName(const String& aName) {
  for (TXKRAlias* alias : FList)
    if (SameNameText(alias->Name(), aName)) return alias;
  return nullptr;
}

void TXKRAliases::LoadFromFile(const String& fileName) {
  // The file is read whole before anything changes: one that cannot be read leaves the aliases
  // as they were.
  std::vector<std::unique_ptr<TXKRAlias>> loaded;
  {
    TCryptedIniFile ini(fileName);
    TXStringList sections;
    ini.ReadSections(&sections);
    sections.Sort();
    for (int i = 0; i < sections.Count(); ++i) {
      const String section = sections.Strings(i);
      if (SameNameText(section, u"OPTIONS")) continue;
      auto alias = std::make_unique<TXKRAlias>();
      alias->SetName(section);
      TXStringList lines;
      ini.ReadSectionValues(section, &lines);
      alias->SetMiddleWare(lines.GetValue(u"MIDDLEWARE"));
      alias->SetUserName(lines.GetValue(u"USER_NAME"));
      alias->SetPassWord(lines.GetValue(u"PASSWORD"));
      alias->SetDBEngine(lines.GetValue(u"DBENGINE"));
      // All lines are kept, MIDDLEWARE included; the connexion consumes that one when its
      // parameters change.
      alias->Params()->Assign(&lines);
      loaded.push_back(std::move(alias));
    }
  }
  // What may run out of memory is done before Clean. With 3 old and 5 new aliases room for 8 is
  // reserved, and emptying the list keeps that capacity, so the pushes below cannot fail halfway.
  String name = fileName;
  FList.reserve(FList.size() + loaded.size());
  Clean();
  FLoadedFrom = std::move(name);
  for (auto& alias : loaded) {
    alias->FOwner = this;
    FList.push_back(alias.release());
  }
}

void TXKRAliases::UnregisterConnection(TXKRConnexion* connection) {
  for (TXKRAlias* alias : FList)
    if (alias->FConnection == connection) {
      alias->FConnection = nullptr;
      return;
    }
}

String TXKRAliases::AliasesDetailsAsCommaText(const std::function<bool(const TXKRAlias*)>& include) {
  TXStringList items;
  for (TXKRAlias* alias : FList) {
    if (include && !include(alias)) continue;
    // Masking works on this copy; the alias keeps its clear password.
    TXStringList lines;
    alias->ToParams(&lines);
    MaskSecretParams(lines);
    items.Add(alias->Name() + u"=" + lines.CommaText());
  }
  return items.CommaText();
}

// ---- the search

bool IsTrustedConfigFile(const String& fileName) {
  const std::string path = UTF8Encode(fileName);
  struct stat st {};
  if (sys::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !TrustedStat(st)) return false;
  // The folder named and, behind links, the folder the file really lies in.
  const size_t slash = path.find_last_of('/');
  // "XKRAliases.ini" checks ".", "/XKRAliases.ini" checks "/", and "/etc/Orvandel/XKRAliases.ini"
  // checks "/etc/Orvandel".
  if (!TrustedDir(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash)))
    return false;
  char real[PATH_MAX];
  if (!sys::realpath(path.c_str(), real)) return false;
  const std::string resolved(real);
  const size_t realSlash = resolved.find_last_of('/');
  // realpath gives an absolute path, so a slash is always found.
  return TrustedDir(realSlash == 0 ? std::string("/") : resolved.substr(0, realSlash));
}

String FindXKRAliasesFile(const String& fileName) {
  String base;
  if (!fileName.empty()) {
    // Only the folder of fileName counts: the search looks for the fixed alias file name there,
    // whatever file was named.
    base = ExtractFilePath(fileName);
  } else {
    String configured;
    try {
      // A setting that cannot be read counts as not configured, and the program's own folder is
      // used.
      configured = ReadSetting(u"XKRAliases", u"Path", String());
    } catch (const Exception&) {
    }
    base = configured.empty() ? ExtractFilePath(GetExecutableFileName()) : IncludeTrailingPathDelimiter(configured);
  }
  std::vector<String> candidates;
  if (!base.empty()) {
    candidates.push_back(base + kAliasFileName);
    const String parent = ExtractParentDirectory(base);
    if (!parent.empty()) candidates.push_back(parent + kAliasFileName);
  }
  candidates.push_back(GetLocalAppDataDir() + u"Orvandel/" + kAliasFileName);
  candidates.push_back(GetCommonAppDataDir() + u"Orvandel/" + kAliasFileName);
  candidates.push_back(IncludeTrailingPathDelimiter(GetWindowsDir()) + kAliasFileName);
  // Climbs from base to the root, after the user and machine folders. Base and its parent come up
  // again, which only repeats a check that already failed.
  for (String dir = base; !dir.empty(); dir = ExtractParentDirectory(dir)) candidates.push_back(dir + kAliasFileName);
  // In place of the file at the root of the system drive: the system's configuration folder.
  candidates.push_back(String(u"/etc/Orvandel/") + kAliasFileName);
  for (const String& candidate : candidates)
    if (IsTrustedConfigFile(candidate)) return candidate;
  return String();
}

// ---- the process-wide list

TXKRAliases* LockedAliases() {
  TAliasState& s = State();
  s.Lock.lock();
  try {
    if (!s.List) LoadAliases();
  } catch (...) {
    // The caller gets no list and so must not call UnlockAliases; the lock is given back here.
    s.Lock.unlock();
    throw;
  }
  return s.List;
}

void UnlockAliases() { State().Lock.unlock(); }

void LoadAliases(const String& fileName) {
  TAliasState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  const bool created = !s.List;
  if (created) {
    s.List = new TXKRAliases();
    s.CreatedTick = GetTickCount64();
  }
  try {
    // When the search finds nothing, a new list stays empty and an existing one keeps its aliases.
    const String name = fileName.empty() ? FindXKRAliasesFile() : fileName;
    if (!name.empty()) s.List->LoadFromFile(name);
  } catch (...) {
    // A list made for a load that failed (memory refused, the file unreadable) is not kept: it
    // would stand for the file, empty, until the next purge, and every alias would be unknown.
    if (created) {
      delete s.List;
      s.List = nullptr;
    }
    throw;
  }
}

void FreeAliases() {
  TAliasState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  TXKRAliases* list = s.List;
  // Detached before the delete, so connexions destroyed with the list find no list to search when
  // they re-enter the lock.
  s.List = nullptr;
  delete list;
}

void UnregisterSpawnedConnection(TXKRConnexion* connection) {
  TAliasState& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.Lock);
  if (s.List) s.List->UnregisterConnection(connection);
}

void PurgeAliases() {
  TAliasState& s = State();
  bool purged = false;
  {
    std::lock_guard<std::recursive_mutex> guard(s.Lock);
    if (s.List) {
      const uint64_t now = GetTickCount64();
      // The difference is taken in whichever direction is positive, so it cannot wrap. A list
      // created at tick 4950 is kept at 5000 (age 50); one created at 4900 is freed (age 100).
      const uint64_t age = now >= s.CreatedTick ? now - s.CreatedTick : s.CreatedTick - now;
      if (age >= 100) {
        TXKRAliases* list = s.List;
        s.List = nullptr;
        delete list;
        purged = true;
      }
    }
  }
  // The pool is swept only after a list was really freed, and only once the alias lock has been
  // left.
  if (!purged) return;
  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  try {
    families->CloseLongInactiveConnexions();
  } catch (...) {
    UnlockConnectionFamilies();
    throw;  // the families are never left locked
  }
  UnlockConnectionFamilies();
}

// Constructs the shared state early without reading any file.
void InitXKRAliases() { State(); }

void FiniXKRAliases() { FreeAliases(); }

}  // namespace vt
