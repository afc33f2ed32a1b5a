// UXKRAliases: short names for databases. The alias file "XKRAliases.ini" (plain or protected INI)
// holds one section per alias with its middleware, user, password (clear or enciphered) and driver
// parameters; a section named OPTIONS is no alias. A query whose Alias is set, and the
// remote-database service, resolve the name into a configured TXKRConnexion spawned by the alias.
//
// The process keeps one alias list, loaded on first use (LockedAliases) and dropped by
// PurgeAliases so that later uses see a changed file. One re-entrant lock guards it; LockedAliases
// and UnlockAliases bracket every use.
//
// The file is searched (FindXKRAliasesFile) only where the user or root alone can write: a folder
// or file that group or others may write, or that another user owns, is passed over.
#pragma once

#include <functional>
#include <vector>

#include "Libraries/Strings.h"
#include "platform/rtl/Object.h"

namespace vt {

class TXKRConnexion;
class TXKRAliases;

class TXKRAlias : public TObject {
  VT_CLASS(TXKRAlias, TObject)
 public:
  TXKRAlias();
  // Leaves its owner's list, frees the spawned connexion and the parameters.
  ~TXKRAlias() override;

  const String& Name() const { return FName; }
  void SetName(const String& value) { FName = value; }
  const String& MiddleWare() const { return FMiddleWare; }
  void SetMiddleWare(const String& value) { FMiddleWare = value; }
  const String& UserName() const { return FUserName; }
  void SetUserName(const String& value) { FUserName = value; }
  const String& DBEngine() const { return FDBEngine; }
  void SetDBEngine(const String& value) { FDBEngine = value; }
  // The clear password; the write deciphers an enciphered value.
  const String& PassWord() const { return FPassWord; }
  void SetPassWord(const String& value);
  TXStringList* Params() const { return FParams; }
  TXKRConnexion* Connection() const { return FConnection; }
  TXKRAliases* Owner() const { return FOwner; }

  // aParams := every line of the alias, then USER_NAME and PASSWORD (clear) set.
  void ToParams(TStrings* aParams) const;
  // Middleware and parameters into the connexion (which processes them and closes); an empty
  // User_Name or Password of the target is taken from the alias's spawned connexion.
  void SetupConnection(TXKRConnexion* aConnection);
  // Creates the alias's own connexion (closed) and sets it up.
  void SpawnConnection();

 private:
  friend class TXKRAliases;
  TXKRAliases* FOwner = nullptr;
  String FName;
  String FMiddleWare;
  String FUserName;
  String FDBEngine;
  String FPassWord;
  TXStringList* FParams;
  TXKRConnexion* FConnection = nullptr;
};

class TXKRAliases : public TObject {
  VT_CLASS(TXKRAliases, TObject)
 public:
  TXKRAliases() = default;
  ~TXKRAliases() override;

  void Clean();
  TXKRAlias* Add();
  int32_t Count() const { return static_cast<int32_t>(FList.size()); }
  virtual TXKRAlias* GetAlias(int32_t index);
  // Case-insensitive; null when none.
  TXKRAlias* AliasByName(const String& aName);
  void LoadFromFile(const String& fileName);
  // The alias whose spawned connexion this is forgets it (not freed).
  void UnregisterConnection(TXKRConnexion* connection);
  // name=<comma text of ToParams> per alias, joined as comma text; non-empty passwords and peer
  // connection keys as "######", also inside a relaying alias's DBParams. With a filter, only the
  // aliases it accepts.
  String AliasesDetailsAsCommaText(const std::function<bool(const TXKRAlias*)>& include = {});
  const String& LoadedFrom() const { return FLoadedFrom; }

 private:
  friend class TXKRAlias;
  void Extract(TXKRAlias* alias);
  std::vector<TXKRAlias*> FList;
  String FLoadedFrom;
};

// The first trusted existing alias file of the search (see the .cpp), else an empty name.
String FindXKRAliasesFile(const String& fileName = String());
// True when the file and its folder can be written only by the user or root.
bool IsTrustedConfigFile(const String& fileName);

// Enters the lock and returns the process-wide list (created and loaded when absent); always
// paired with UnlockAliases.
TXKRAliases* LockedAliases();
void UnlockAliases();
// Loads the file (or the one the search finds when empty) into the process-wide list.
void LoadAliases(const String& fileName = String());
void FreeAliases();
// A connexion spawned by an alias goes away: the alias of the process-wide list that holds it (if
// the list exists; it is never loaded for this) forgets it.
void UnregisterSpawnedConnection(TXKRConnexion* connection);
// Frees a list made at least 100 ms ago and sweeps the pool's long-inactive connections.
void PurgeAliases();

void InitXKRAliases();
void FiniXKRAliases();

}  // namespace vt
