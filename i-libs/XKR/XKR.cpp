// XKR: connection and query components, SQL trace and enciphered parameter values.
//
// Use counts of a driver connection (with the pool): the family hands a connection out with one
// use and takes it back only when its count falls to 0. The connexion keeps one use meaning "held
// by this thread"; Acquire adds one, Release removes one and gives the connection back to the
// family when only the holding use is left; StartTransaction adds one more, so that the connection
// stays with its thread between statements until Commit or Rollback removes it.
#include "XKR/XKR.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "Libraries/UBase64.h"
#include "Libraries/UCrashLogging.h"
#include "Libraries/UCrashTools.h"
#include "Libraries/UFileUtils.h"
#include "Libraries/XLists.h"
#include "Libraries/UThreadSynch.h"
#include "Misc/USystemUtils.h"
#include "XKR/UXKRAliases.h"
#include "crypto/RC5.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileIO.h"
#include "platform/rtl/ProcessInfo.h"
#include "platform/rtl/ScopeExit.h"
#include "platform/rtl/SysCalls.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/UserFolders.h"

namespace vt {

VT_IMPLEMENT_CLASS(TXKRConnexion, TComponent)
VT_IMPLEMENT_CLASS(TXKRQuery, TComponent)

namespace {

// ---- process-wide state of the unit

struct TRollbackCallbacks {
  std::mutex Lock;
  std::vector<TXKRRollbackCallback> List;
};
TRollbackCallbacks& RollbackCallbacks() {
  static TRollbackCallbacks callbacks;
  return callbacks;
}
std::atomic<TConnexionRecreatedHook> ConnexionRecreatedHook{nullptr};

struct TTraceState {
  std::mutex Lock;  // guards the strings below
  String SwitchFileName;
  String TraceLogFileName;
  std::atomic<bool> TraceActive{false};
  std::atomic<TDateTime> TraceExpiry{0};
};
TTraceState& Trace() {
  static TTraceState state;
  return state;
}

struct TSettingsState {
  std::atomic<int32_t> LockTimeoutDefault{10000};
  std::atomic<bool> LogParamValues{false};
  std::mutex KeyLock;
  RawByteString ParamKey;  // empty: no usable key
  String KeyProblem;       // why there is none
  bool KeyProblemLogged = false;
};
TSettingsState& Settings() {
  static TSettingsState state;
  return state;
}

struct TTimingProfile {
  std::atomic<bool> TimingProfileEnabled{false};
  TClassLock TimingProfileLock;
  int TimingProfileStream = -1;  // the open file, -1 before the first line
  String TimingProfileFileName;  // its name, for the errors of its writes
  TXStringList* TimingProfileNames = nullptr;
  std::atomic<TTimingCallback> TimingCallback{nullptr};
  std::atomic<void*> Context{nullptr};
};
TTimingProfile& Profile() {
  static TTimingProfile profile;
  return profile;
}

thread_local String tTraceThreadLabel;

const char16_t kMaskedValue[] = u"######";

bool NameHasPassword(const String& name) { return PosText(name, u"PASSWORD") > 0; }

void LogMsg(const String& text) { LogText(text); }

// Appends bytes to a trace file: created private (0600), never through a symbolic link.
void AppendTraceBytes(const String& fileName, const RawByteString& data) {
  auto fail = [&](int error) {
    throw Exception(Format(u"Couldn't AppendStringToFile \"%s\".\r\n%s", {fileName, OpenFailureText(error)}));
  };
  // Only to a regular file: a FIFO without a reader would block the open.
  const int fd = OpenRegularFile(UTF8Encode(fileName), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600).Release();
  if (fd < 0) fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = sys::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      sys::close(fd);
      fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (sys::close(fd) != 0) fail(errno);
}

bool FileExistsPlain(const String& fileName) {
  struct stat st {};
  return sys::stat(UTF8Encode(fileName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void AddRollbackCallback(TXKRRollbackCallback callback) {
  std::lock_guard<std::mutex> guard(RollbackCallbacks().Lock);
  RollbackCallbacks().List.push_back(std::move(callback));
}

void SetConnexionRecreatedHook(TConnexionRecreatedHook hook) { ConnexionRecreatedHook.store(hook); }

// ======================================================================================
// TXKRConnexion
// ======================================================================================

TXKRConnexion::TXKRConnexion(TComponent* owner) : TComponent(owner), FParams(new TXStringList()) {
  InstallParamsHook();
  FLastActionTime.store(Now());
}

TXKRConnexion* TXKRConnexion::CreateForAlias() {
  auto* c = new TXKRConnexion(nullptr);
  c->FSpawnedByAlias = true;
  return c;
}

// A log line written from a destructor's handler: a text that memory refuses is lost, the
// destructor goes on (an exception leaving it would end the program).
template <class F>
void LogWithoutRaising(F&& log) noexcept {
  try {
    log();
  } catch (...) {
  }
}

TXKRConnexion::~TXKRConnexion() {
  Destroying_();
  try {
    if (FOpened && InTransaction()) Rollback();
  } catch (const Exception& e) {
    LogWithoutRaising([&] { LogException(e, u"TXKRConnexion destructor, Rollback"); });
  } catch (...) {
  }
  if (FSpawnedByAlias) {
    try {
      UnregisterSpawnedConnection(this);
    } catch (...) {
    }
  }
  // Attached queries give their driver queries back while the pool still exists. A query this
  // thread holds locked also ends its row set and gives back the connection it holds: once this
  // connexion is gone nothing would give that connection back to its family.
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    const uint32_t me = XKRCurrentThreadID();
    // By index, not over a copy: a destructor cannot let a copy that memory refuses end the
    // program. Nothing on this road takes a query out of the list.
    for (size_t i = 0; i < FQueries.size(); ++i) {
      TXKRQuery* q = FQueries[i];
      const bool mine = q->Locked() && q->FOwnerThread == me;
      if (q->Locked() && !mine) continue;
      try {
        if (mine && q->Active()) q->Close();
      } catch (const Exception& e) {
        LogWithoutRaising([&] { LogMsg(Format(u"TXKRConnexion destructor (%s): %s, %s", {Name(), e.ClassName(), e.Message})); });
      } catch (...) {
      }
      try {
        q->ReleaseDriverQuery();
      } catch (...) {
      }
      if (mine) {
        TCustomXKRConnection* cx = q->Fcx;
        q->Fcx = nullptr;
        try {
          Release(cx);
        } catch (const Exception& e) {
          LogWithoutRaising([&] { LogMsg(Format(u"TXKRConnexion destructor (%s): %s, %s", {Name(), e.ClassName(), e.Message})); });
        } catch (...) {
        }
      }
    }
  }
  try {
    Close();
  } catch (const Exception& e) {
    LogWithoutRaising([&] { LogException(e, u"TXKRConnexion destructor, Close"); });
  } catch (...) {
  }
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    for (TXKRQuery* q : FQueries) {
      q->RemoveFreeNotification(this);
      if (q->FConnexion == this) q->FConnexion = nullptr;
    }
    FQueries.clear();
  }
  FParams->OnChange = nullptr;
  delete FParams;
}

void TXKRConnexion::InstallParamsHook() {
  FParams->OnChange = [this](TObject* sender) { ParamsChanged(sender); };
}

void TXKRConnexion::SetOpened(bool value) {
  if (ComponentState() & csLoading) {
    FStreamedOpened = value;
    return;
  }
  if (value != FOpened) {
    if (value)
      Open();
    else
      Close();
  }
}

void TXKRConnexion::Loaded() {
  TComponent::Loaded();
  if (FStreamedOpened) Open();
}

void TXKRConnexion::SetMiddleware(const String& value) {
  if (value == FMiddleware) return;
  Close();
  FMiddleware = value;
}

void TXKRConnexion::SetParams(TStrings* value) {
  Close();
  FParams->Assign(value);
  FParamsChanged = true;
}

void TXKRConnexion::SetLastActionTime() { FLastActionTime.store(Now()); }

void TXKRConnexion::ParamsChanged(TObject*) {
  FParams->OnChange = nullptr;
  RunThenAlways(
      [&] {
        Close();
        const String middleware = FParams->GetValue(u"MIDDLEWARE");
        if (!middleware.empty()) {
          FMiddleware = middleware;
          FParams->SetValue(u"MIDDLEWARE", u"");
        }
        const String readOnly = FParams->GetValue(u"READ_ONLY");
        if (!readOnly.empty()) FReadOnly = StrToBoolMultiLang(readOnly, false);
        const String async = FParams->GetValue(u"ASYNCQUERIES");
        if (!async.empty()) {
          FDebugSynchMode = !StrToBoolMultiLang(async, false);
          FParams->SetValue(u"ASYNCQUERIES", u"");
        } else {
          FDebugSynchMode = true;
        }
        const String password = FParams->GetValue(u"PASSWORD");
        const String clear = DecipherParamValue(password);
        if (clear != password) FParams->SetValue(u"PASSWORD", clear);
        FParamsChanged = true;
      },
      [&] { InstallParamsHook(); });
}

void TXKRConnexion::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove)
    if (auto* q = dynamic_cast<TXKRQuery*>(component)) UnregisterQuery(q);
}

void TXKRConnexion::RegisterQuery(TXKRQuery* query) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (std::find(FQueries.begin(), FQueries.end(), query) != FQueries.end()) return;
  FQueries.push_back(query);
  try {
    query->FreeNotification(this);
  } catch (...) {
    FQueries.pop_back();  // not told of the query's end: the list must not keep it
    throw;
  }
}

void TXKRConnexion::UnregisterQuery(TXKRQuery* query) {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  auto it = std::find(FQueries.begin(), FQueries.end(), query);
  if (it == FQueries.end()) return;
  query->RemoveFreeNotification(this);
  FQueries.erase(it);
}

void TXKRConnexion::CheckOpened() {
  if (!FOpened) throw XKR::EXKRException(u"Connexion isn't open.");
}

void TXKRConnexion::Open() {
  if (FOpened) return;
  // One Open or Close at a time. The connexion is seen open only once it is whole (family found,
  // registered with and tried): until then every call that needs the family refuses as on a
  // closed connexion.
  std::lock_guard<std::recursive_mutex> transition(FOpenClose);
  if (FOpened) return;
  const int32_t maxConnections = StrToIntDef(FParams->GetValue(u"MaxConnections"), 0);
  TCustomXKRConnectionFamily* family = nullptr;
  TCustomXKRConnectionFamilies* families = LockConnectionFamilies();
  // The family is registered with before the families lock is left: the pool's sweep frees
  // unused families under that lock, so the one just found cannot go away in between.
  RunThenAlways(
      [&] {
        family = families->GetOrCreate(FMiddleware, FParams->CommaText(), maxConnections);
        family->RegisterUser(this);
      },
      [] { UnlockConnectionFamilies(); });
  bool connected = false;
  try {
    // The location belongs to one opening: a new one enforces none until it has read its own.
    TCustomXKRConnection* cx = family->Acquire(String());
    connected = RunThenAlways([&] { return cx->Connected(); }, [&] { family->Release(cx); });
  } catch (...) {
    try {
      family->UnRegisterUser(this);
    } catch (...) {
    }
    throw;
  }
  if (!connected) {
    // A family that hands out a dead connection leaves the connexion closed, not half open.
    family->UnRegisterUser(this);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  FDBLocation.clear();
  FConnexionFamily = family;
  FOpened = true;
}

bool TXKRConnexion::HoldsTransactionUse(TCustomXKRConnection* cx) const {
  return std::find(FTransactionCx.begin(), FTransactionCx.end(), cx) != FTransactionCx.end();
}

void TXKRConnexion::DropTransactionUse(TCustomXKRConnection* cx) {
  auto it = std::find(FTransactionCx.begin(), FTransactionCx.end(), cx);
  if (it != FTransactionCx.end()) FTransactionCx.erase(it);
}

void TXKRConnexion::ReturnHeldConnections() {
  // The lists are emptied whatever a return raised: a connection left in them would be given
  // back again by a later opening.
  const TScopeExit forget{[this] {
    FUsedCx.clear();
    FTransactionCx.clear();
  }};
  std::exception_ptr first;
  for (TCustomXKRConnection* cx : FUsedCx) {
    const bool transaction = HoldsTransactionUse(cx);
    const int32_t baseUses = transaction ? 2 : 1;
    if (cx->UsedCount() > baseUses) {
      // An operation of its thread is running on it: that thread's last Release gives it back
      // (rolled back, and freed rather than pooled). The transaction's use goes now, as no Commit
      // or Rollback of this opening will come to remove it.
      cx->MarkNotPoolable();
      if (transaction) cx->DecUse();
      continue;
    }
    try {
      while (cx->UsedCount() > 1) cx->DecUse();
      cx->SetThreadID(XKRCurrentThreadID());
      TCustomXKRConnection* p = cx;
      cx->Family()->Release(p);
    } catch (const Exception& e) {
      LogMsg(Format(u"TXKRConnexion.Close (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
    } catch (...) {
      if (!first) first = std::current_exception();  // the others are given back all the same
    }
  }
  if (first) std::rethrow_exception(first);
}

void TXKRConnexion::Close() {
  if (!FOpened) return;
  std::lock_guard<std::recursive_mutex> transition(FOpenClose);
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (!FOpened) return;
  if (!Destroying()) {
    // Checked before anything changes, so a refused Close leaves the connexion open and whole.
    for (TXKRQuery* q : FQueries)
      if (q->Locked())
        throw Exception(Format(u"Closing connexion while there is a locked query Name \"%s\" and Sql :%s ",
                               {q->Name(), q->SQLText()}));
  }
  const std::vector<TXKRQuery*> queries = Destroying() ? std::vector<TXKRQuery*>() : FQueries;
  FOpened = false;
  FDBLocation.clear();
  // From here every step runs whatever an earlier one raised (an allocation refused on the way):
  // a connexion seen closed has given its connections back and left its family, or its next Open
  // would find that family still there with its pooled connections on the database as it was
  // (a file since replaced). The first error travels once every step has run.
  std::exception_ptr first;
  auto step = [&first](auto&& f) {
    try {
      f();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  for (TXKRQuery* q : queries) {
    step([&] {
      try {
        if (q->Active()) q->Close();
      } catch (const Exception& e) {
        LogMsg(Format(u"TXKRConnexion.Close (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
      }
    });
    step([&] { q->ReleaseDriverQuery(); });
  }
  step([&] {
    try {
      RollbackAllThreads();
    } catch (const Exception& e) {
      LogMsg(Format(u"TXKRConnexion.Close (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
    }
  });
  step([&] { ReturnHeldConnections(); });
  TCustomXKRConnectionFamily* family = FConnexionFamily;
  FConnexionFamily = nullptr;
  if (family) step([&] { family->UnRegisterUser(this); });
  if (first) std::rethrow_exception(first);
}

TCustomXKRConnection* TXKRConnexion::AcquireCurrent() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  const uint32_t me = XKRCurrentThreadID();
  for (auto it = FUsedCx.rbegin(); it != FUsedCx.rend(); ++it)
    if ((*it)->ThreadID() == me) {
      (*it)->IncUse();
      return *it;
    }
  return nullptr;
}

TCustomXKRConnection* TXKRConnexion::Acquire() {
  CheckOpened();
  TCustomXKRConnectionFamily* family;
  String location;
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    if (TCustomXKRConnection* cx = AcquireCurrent()) return cx;
    CheckOpened();
    family = FConnexionFamily;
    location = FDBLocation;
    // Keeps the family alive while its pool works for this thread: a Close meanwhile leaves it
    // without users, and a sweep frees only families that nothing is acquiring from.
    family->BeginPendingAcquire();
  }
  // The pool may wait up to its time-out for a connection: never under the connexion's lock,
  // which the threads that would give one back need for their Release.
  TCustomXKRConnection* cx =
      RunThenAlways([&] { return family->Acquire(location); }, [&] { family->EndPendingAcquire(); });
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (!FOpened || FConnexionFamily != family) {
    family->Release(cx);
    throw XKR::EXKRException(u"Connexion isn't open.");
  }
  try {
    FUsedCx.push_back(cx);
  } catch (...) {
    // Not listed (memory refused), nothing would ever give it back: it goes back to its family
    // now, and the caller gets the refusal.
    try {
      family->Release(cx);
    } catch (...) {
    }
    throw;
  }
  cx->IncUse();
  return cx;
}

void TXKRConnexion::Release(TCustomXKRConnection* cx) {
  if (!cx) return;
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  cx->DecUse();
  if (cx->UsedCount() != 1) return;
  auto it = std::find(FUsedCx.begin(), FUsedCx.end(), cx);
  if (it != FUsedCx.end()) {
    FUsedCx.erase(it);
  } else {
    // Closed while this thread was using it: it goes back (and is freed, not pooled), rolled
    // back as Close rolls back the connections it finds idle.
    cx->MarkNotPoolable();
    try {
      if (cx->InTransaction()) cx->RollBack();
    } catch (const Exception& e) {
      LogMsg(Format(u"TXKRConnexion.Release (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
    }
  }
  cx->BeforeRelease();
  cx->Family()->Release(cx);
}

TCustomXKRQuery* TXKRConnexion::AllocateQuery() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  CheckOpened();
  return FConnexionFamily->AllocateQueryFromPool();
}

void TXKRConnexion::ReleaseQuery(TCustomXKRQuery* query) {
  if (!query) return;
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  if (FConnexionFamily)
    FConnexionFamily->ReleaseQueryToPool(query);
  else
    delete query;
}

template <class F>
auto TXKRConnexion::WithConnection(F&& f) {
  TCustomXKRConnection* cx = Acquire();
  return RunThenAlways([&] { return f(cx); }, [&] { Release(cx); });
}

template <class F>
auto TXKRConnexion::WithRetry(const String& label, F&& f) {
  try {
    return WithConnection(f);
  } catch (const StdXKR::EXKRLostConnexion& e) {
    LogMsg(u"Lost DB connection " + Name() + u", " + label + u"\r\nerrmsg = " + e.Message);
  }
  RecreateBrokenConnexion();
  return WithConnection(f);
}

void TXKRConnexion::StartTransaction(TXKRTransactionMode mode) {
  CheckOpened();
  auto run = [&] {
    WithConnection([&](TCustomXKRConnection* cx) {
      cx->StartTransaction(mode);
      // A transaction that this call does not report started is rolled back at once: no Commit or
      // Rollback of the client will come for it.
      const auto undo = [&] {
        try {
          cx->RollBack();
        } catch (const Exception& e) {
          LogMsg(Format(u"TXKRConnexion.StartTransaction (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
        } catch (...) {
        }
      };
      std::lock_guard<std::recursive_mutex> guard(FCritical);
      if (std::find(FUsedCx.begin(), FUsedCx.end(), cx) == FUsedCx.end()) {
        // Closed meanwhile: no Commit or Rollback of this opening will end the transaction.
        undo();
        throw XKR::EXKRException(u"Connexion isn't open.");
      }
      // Listed before the transaction's use is added: a refused listing (no memory) leaves the
      // connection with the uses it came with, so that its release gives it back; with the use
      // and no listing it stayed held by this thread for ever.
      if (!HoldsTransactionUse(cx)) {
        try {
          FTransactionCx.push_back(cx);
        } catch (...) {
          undo();
          throw;
        }
      }
      cx->IncUse();
    });
  };
  try {
    run();
  } catch (const StdXKR::EXKRLostConnexion& e) {
    LogMsg(u"Lost DB connection " + Name() + u" on StartTransaction " + u" errmsg = " + e.Message);
    RecreateBrokenConnexion();
    run();
  }
  FExecSQLCount = 0;
}

// Ends this thread's transaction on its connection: the extra use StartTransaction added (only
// when it added one) is removed before the driver commits or rolls back, and the connection goes
// back whatever happens.
void TXKRConnexion::EndTransaction(bool commit) {
  TCustomXKRConnection* cx = Acquire();
  RunThenAlways(
      [&] {
        {
          std::lock_guard<std::recursive_mutex> guard(FCritical);
          if (HoldsTransactionUse(cx)) {
            DropTransactionUse(cx);
            cx->DecUse();
          }
        }
        if (commit)
          cx->Commit();
        else
          cx->RollBack();
      },
      [&] {
        SetLastActionTime();
        Release(cx);
      });
}

void TXKRConnexion::Commit() {
  EndTransaction(true);
  FExecSQLCount = 0;
}

void TXKRConnexion::Rollback() {
  EndTransaction(false);
  std::vector<TXKRRollbackCallback> callbacks;
  {
    std::lock_guard<std::mutex> guard(RollbackCallbacks().Lock);
    callbacks = RollbackCallbacks().List;
  }
  for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) (*it)(this);
  FExecSQLCount = 0;
}

String TXKRConnexion::SavePoint() {
  TCustomXKRConnection* cx = Acquire();
  return RunThenAlways(
      [&] {
        if (!cx->InTransaction()) throw XKR::EXKRException(u"Must be in Transaction to request SavePoint");
        return cx->SavePoint();
      },
      [&] {
        SetLastActionTime();
        Release(cx);
      });
}

bool TXKRConnexion::InTransaction() {
  if (!FOpened) return false;
  TCustomXKRConnection* cx = AcquireCurrent();
  if (!cx) return false;
  return RunThenAlways([&] { return cx->InTransaction(); }, [&] { Release(cx); });
}

void TXKRConnexion::RollbackAllThreads() {
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  for (TCustomXKRConnection* cx : FUsedCx) {
    // A connection an operation of its thread is running on is not touched from here: a driver
    // connection serves one thread at a time. Its thread's last Release rolls it back.
    if (cx->UsedCount() > (HoldsTransactionUse(cx) ? 2 : 1)) continue;
    try {
      if (cx->InTransaction()) cx->RollBack();
    } catch (const Exception& e) {
      LogMsg(Format(u"TXKRConnexion.RollbackAllThreads (%s): %s, %s", {Name(), e.ClassName(), e.Message}));
    }
  }
}

TDBEngine TXKRConnexion::DBEngine() {
  return WithConnection([](TCustomXKRConnection* cx) { return cx->DBEngine(); });
}

String TXKRConnexion::DBLocationString() {
  TCustomXKRConnectionFamily* family;
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    if (!FDBLocation.empty()) return FDBLocation;
    family = FConnexionFamily;
  }
  String location = WithConnection([](TCustomXKRConnection* cx) { return cx->DBLocationString(); });
  std::lock_guard<std::recursive_mutex> guard(FCritical);
  // Kept only for the opening it was read in (the family names the parameters it was read with).
  if (FOpened && FConnexionFamily == family && FDBLocation.empty()) FDBLocation = location;
  return location;
}

RawByteString TXKRConnexion::Encrypt(const RawByteString& data, bool encrypt) {
  return WithConnection([&](TCustomXKRConnection* cx) { return cx->Encrypt(data, encrypt); });
}

TGUID TXKRConnexion::QueryLogCheckpoint(const String& requester) {
  return WithConnection([&](TCustomXKRConnection* cx) { return cx->QueryLogCheckpoint(requester); });
}

String TXKRConnexion::FieldDefs(const String& t) {
  return WithRetry(u"GetFieldDefs(" + t + u")", [&](TCustomXKRConnection* cx) { return cx->FieldDefs(t); });
}
String TXKRConnexion::IndexDefs(const String& t) {
  return WithRetry(u"GetIndexDefs(" + t + u")", [&](TCustomXKRConnection* cx) { return cx->IndexDefs(t); });
}
String TXKRConnexion::ForeignKeyDefs(const String& t) {
  return WithRetry(u"ForeignKeyDefs(" + t + u")", [&](TCustomXKRConnection* cx) { return cx->ForeignKeyDefs(t); });
}
String TXKRConnexion::ReferencedByTables(const String& t) {
  return WithRetry(u"ReferencedByTables(" + t + u")",
                   [&](TCustomXKRConnection* cx) { return cx->ReferencedByTables(t); });
}
String TXKRConnexion::PrimaryKeyDef(const String& t) {
  return WithRetry(u"PrimaryKeyDef(" + t + u")", [&](TCustomXKRConnection* cx) { return cx->PrimaryKeyDef(t); });
}
String TXKRConnexion::CheckConstraintsDefs(const String& t) {
  return WithRetry(u"CheckConstraintsDefs(" + t + u")",
                   [&](TCustomXKRConnection* cx) { return cx->CheckConstraintsDefs(t); });
}
String TXKRConnexion::TriggersDefs(const String& t) {
  return WithRetry(u"TriggersDefs(" + t + u")", [&](TCustomXKRConnection* cx) { return cx->TriggersDefs(t); });
}
String TXKRConnexion::TableNames(bool sys) {
  return WithRetry(u"GetTableNames", [&](TCustomXKRConnection* cx) { return cx->TableNames(sys); });
}
String TXKRConnexion::SequenceNames(bool sys) {
  return WithRetry(u"GetSequenceNames", [&](TCustomXKRConnection* cx) { return cx->SequenceNames(sys); });
}
String TXKRConnexion::SequenceProps(const String& s) {
  return WithRetry(u"GetSequenceProps(" + s + u")", [&](TCustomXKRConnection* cx) { return cx->SequenceProps(s); });
}
TInt64List* TXKRConnexion::SequenceGenerate(const String& s, int32_t nb) {
  return WithRetry(u"SequenceGenerate", [&](TCustomXKRConnection* cx) { return cx->SequenceGenerate(s, nb); });
}
void TXKRConnexion::SequenceSet(const String& s, int64_t newValue) {
  WithRetry(u"SequenceSet", [&](TCustomXKRConnection* cx) {
    cx->SequenceSet(s, newValue);
    return 0;
  });
}

void TXKRConnexion::RecreateBrokenConnexion() {
  bool held = false;
  String params;
  {
    std::lock_guard<std::recursive_mutex> guard(FCritical);
    FDBLocation.clear();
    CheckOpened();
    const uint32_t me = XKRCurrentThreadID();
    for (TCustomXKRConnection* cx : FUsedCx)
      if (cx->ThreadID() == me) cx->MarkNotPoolable();
    FConnexionFamily->CloseAll();
    params = FParams->CommaText();
    for (TCustomXKRConnection* cx : std::vector<TCustomXKRConnection*>(FUsedCx)) {
      if (cx->ThreadID() != me) continue;
      held = true;
      cx->RecreateBrokenConnexion(params);
      for (TXKRQuery* q : FQueries) {
        // Only a query this thread holds locked can have its driver query on this thread's
        // connection; the others' driver queries are theirs to bind and release meanwhile.
        if (q->FOwnerThread != me) continue;
        TCustomXKRQuery* dq = q->FQuery;
        if (!dq || dq->GetConnexion() != cx) continue;
        const String sql = q->FSQL->CommaText();
        dq->NotifyConnexionLost();
        dq->SetConnexion(nullptr);
        dq->SetConnexion(cx);
        dq->ResetSQLAfterLostConn(sql);
      }
    }
  }
  if (!held) {
    // The pool may wait for a connection: outside the lock, as Acquire itself does, so that the
    // thread that would give one back can reach its Release (or its Commit).
    TCustomXKRConnection* cx = Acquire();
    RunThenAlways([&] { cx->RecreateBrokenConnexion(params); }, [&] { Release(cx); });
  }
  LogMsg(u"RecreateBrokenConnexion successful");
  if (OnConnectionRecreated) OnConnectionRecreated(this);
  if (TConnexionRecreatedHook hook = ConnexionRecreatedHook.load()) hook();
}

// ======================================================================================
// TXKRQuery
// ======================================================================================

TXKRQuery::TXKRQuery(TComponent* owner) : TComponent(owner), FSQL(new TXStringList()) {
  FSQL->OnChange = [this](TObject* sender) { SQLChanged(sender); };
}

TXKRQuery::~TXKRQuery() {
  Destroying_();
  if (FLockCount > 0) {
    LogMsg(Format(u"%s, %s / query name \"%s\", with SQL:\r\n%s",
                  {FQuery ? String(FQuery->ClassName()) : String(ClassName()), String(u"unbalanced Lock"), Name(),
                   SQLText()}));
    // Cleans up what the locking thread can give back; another thread's lock is left alone.
    if (FOwnerThread == XKRCurrentThreadID()) {
      try {
        if (FQuery && FQuery->Active()) FQuery->Close();
      } catch (...) {
      }
      try {
        ReleaseDriverQuery();
        if (FConnexion) FConnexion->Release(Fcx);
      } catch (...) {
      }
      Fcx = nullptr;
      while (FLockCount > 0) {
        --FLockCount;
        FCriticalSection.unlock();
      }
    }
  }
  try {
    ReleaseDriverQuery();
  } catch (...) {
  }
  if (FConnexion) FConnexion->UnregisterQuery(this);
  FConnexion = nullptr;
  FSQL->OnChange = nullptr;
  delete FSQL;
}

void TXKRQuery::Free() {
  if (FLockCount > 0) QueryError(u"unbalanced Lock");
  delete this;
}

[[noreturn]] void TXKRQuery::QueryError(const String& message) {
  const String cls = FQuery ? String(FQuery->ClassName()) : String(ClassName());
  throw XKR::EXKRException(
      Format(u"%s, %s / query name \"%s\", with SQL:\r\n%s", {cls, message, Name(), SQLText()}));
}

String TXKRQuery::SQLText() const { return FSQL->Text(); }
void TXKRQuery::SetSQLText(const String& value) { FSQL->SetText(value); }
void TXKRQuery::SetSQL(TStrings* value) { FSQL->Assign(value); }

TXKRConnexion* TXKRQuery::GetConnexion() {
  if (FConnexion || (ComponentState() & csDesigning)) return FConnexion;
  ResolveAlias();
  if (!FConnexion) throw XKR::EXKRException(u"Connexion is not assigned");
  return FConnexion;
}

void TXKRQuery::SetConnexion(TXKRConnexion* value) {
  if (value == FConnexion) return;
  if (Active()) QueryError(u"has not been closed");
  if (value) FAlias.clear();
  AttachConnexion(value);
}

void TXKRQuery::AttachConnexion(TXKRConnexion* connexion) {
  if (Active()) QueryError(u"has not been closed");  // kept behind the callers' own checks
  if (connexion == FConnexion) return;
  // A locked query holds its thread's connection of the connexion it is attached to: that one
  // goes back to its own connexion, and the new connexion gives the thread's connection in its
  // place (taken first, so that a closed new connexion refuses with nothing changed).
  const bool locked = FLockCount > 0 && FOwnerThread == XKRCurrentThreadID();
  TCustomXKRConnection* newCx = locked && connexion ? connexion->Acquire() : nullptr;
  // Listed by the new connexion before anything changes: a refused listing (no memory) leaves the
  // query where it was. Listed afterwards, a refusal left the query naming a connexion that did
  // not know it, and so would not clear the name when it was freed.
  if (connexion) {
    try {
      connexion->RegisterQuery(this);
    } catch (...) {
      if (newCx) connexion->Release(newCx);
      throw;
    }
  }
  if (FConnexion) FConnexion->UnregisterQuery(this);
  TCustomXKRConnection* oldCx = locked ? Fcx : nullptr;
  RunThenAlways([&] { ReleaseDriverQuery(); },
                [&] {
                  // The new connexion is named before the old connection goes back: a release
                  // that fails (the driver cannot tell its transaction state) left the query
                  // naming the old connexion, which no longer lists it, and so a freed one.
                  TXKRConnexion* const old = FConnexion;
                  FConnexion = connexion;
                  if (locked) {
                    Fcx = newCx;
                    if (oldCx && old) old->Release(oldCx);
                  }
                });
}

void TXKRQuery::SetAlias(const String& value) {
  if (Active()) QueryError(u"has not been closed");
  if (value == FAlias) return;
  if (!FAlias.empty()) AttachConnexion(nullptr);
  FAlias = value;
}

void TXKRQuery::ResolveAlias() {
  if (FAlias.empty()) return;
  TXKRAliases* aliases = LockedAliases();
  RunThenAlways(
      [&] {
        if (TXKRAlias* alias = aliases->AliasByName(FAlias)) {
          if (!alias->Connection()) alias->SpawnConnection();
          AttachConnexion(alias->Connection());
        }
      },
      [] { UnlockAliases(); });
}

void TXKRQuery::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == FConnexion) {
    // The connexion goes away: its pool may go with it, so the driver query is freed here.
    TCustomXKRQuery* q = FQuery;
    FQuery = nullptr;
    FConnexion = nullptr;
    if (q) {
      q->SetCheckActiveRecord(nullptr);
      delete q;
    }
  }
}

// ---- locking

void TXKRQuery::Lock(uint32_t timeoutMSec) {
  if (!FCriticalSection.try_lock()) {
    const uint32_t timeout = timeoutMSec ? timeoutMSec : static_cast<uint32_t>(LockTimeoutDefault());
    const uint64_t deadline = GetTickCount64() + timeout;
    for (uint32_t tries = 1;; ++tries) {
      if (FCriticalSection.try_lock()) break;
      if (GetTickCount64() > deadline) {
        const String text = Format(u"TXKRQuery (%s) lock timeout (%d)", {Name(), timeout});
        LogMsg(text);
        throw XKR::EXKRException(text);
      }
      if (tries >= 1001)
        Sleep(1);
      else if (tries >= 100)
        std::this_thread::yield();
    }
  }
  try {
    if (FQuery && FQuery->Active()) QueryError(u"has not been closed");
    if (FLockCount == 0) Fcx = GetConnexion()->Acquire();
  } catch (...) {
    FCriticalSection.unlock();
    throw;
  }
  FOwnerThread = XKRCurrentThreadID();
  ++FLockCount;
}

void TXKRQuery::UnLock() {
  // Only the locking thread holds the section: anyone else (or a second UnLock) is refused
  // without touching it.
  if (FLockCount <= 0 || FOwnerThread != XKRCurrentThreadID()) QueryError(u"unbalanced UnLock");
  bool wasOpen = false;
  std::exception_ptr closeError;
  try {
    if (FQuery && FQuery->Active()) {
      wasOpen = true;
      Close();
    }
  } catch (...) {
    closeError = std::current_exception();
  }
  std::exception_ptr releaseError;
  if (FLockCount == 1) {
    // The query counts as locked until the driver query and the connection are given back, so
    // that the connexion's Close, which refuses while a query is locked and releases the driver
    // queries of the others, never meets one half given back.
    try {
      RunThenAlways([&] { ReleaseDriverQuery(); },
                    [&] {
                      TCustomXKRConnection* cx = Fcx;
                      Fcx = nullptr;
                      if (cx && FConnexion) FConnexion->Release(cx);
                    });
    } catch (...) {
      releaseError = std::current_exception();
    }
    FOwnerThread = 0;
  }
  --FLockCount;
  FCriticalSection.unlock();
  if (releaseError) std::rethrow_exception(releaseError);
  if (closeError) std::rethrow_exception(closeError);
  if (wasOpen) QueryError(u"unlock on opened query");
}

void TXKRQuery::LockOpen(const String& sql) {
  Lock(0);
  try {
    SetSQLText(sql);
    Open();
  } catch (...) {
    try {
      UnLock();
    } catch (...) {
    }
    throw;
  }
}

void TXKRQuery::LockOpenParam(const String& paramName, TDateTime paramValue) {
  Lock(0);
  try {
    SetDateTimeParam(paramName, paramValue);
    Open();
  } catch (...) {
    try {
      UnLock();
    } catch (...) {
    }
    throw;
  }
}

void TXKRQuery::CloseUnLock() {
  RunThenAlways([&] { Close(); }, [&] { UnLock(); });
}

void TXKRQuery::LockExecSQL(const String& sql) { LockExecSQL(sql, {}); }

void TXKRQuery::LockExecSQL(const String& sql, const TXKRParamValues& params) {
  Lock(0);
  RunThenAlways([&] { ExecSQL(sql, params); }, [&] { UnLock(); });
}

// ---- SQL and the driver query

void TXKRQuery::SQLChanged(TObject*) {
  // The lines have already changed when this runs: whatever is refused below, the next Open or
  // ExecSQL hands the driver query the text the query shows.
  FSQLChanged = true;
  if (!(ComponentState() & (csLoading | csDesigning)) && FLockCount == 0) {
    TXKRConnexion* c = nullptr;
    try {
      c = GetConnexion();
    } catch (const Exception&) {
    }
    if (c && c->Opened()) QueryError(u"has not been locked before SQL Change");
  }
  if (FQuery && FQuery->Active()) QueryError(u"has not been closed");
  if (Prepared()) FQuery->UnPrepare();
}

bool TXKRQuery::Prepared() { return FQuery && FQuery->Prepared(); }

void TXKRQuery::UnPrepare() {
  if (Active()) QueryError(u"has not been closed");
  if (FQuery) FQuery->UnPrepare();
}

bool TXKRQuery::EffectiveSynchMode() const {
  switch (FDebugSynchMode) {
    case qamSynchronous:
      return true;
    case qamAsynchronous:
      return false;
    default:
      return FConnexion ? FConnexion->DebugSynchMode() : true;
  }
}

void TXKRQuery::SetDebugSynchMode(TXKRQueryAsynchMode value) {
  FDebugSynchMode = value;
  if (FQuery) FQuery->SetDebugSynchMode(EffectiveSynchMode());
}

void TXKRQuery::CheckReady() {
  if (!FConnexion) ResolveAlias();
  if (!FConnexion) QueryError(u"connection not assigned");
  if (FLockCount == 0) QueryError(u"has not been locked before usage");
}

void TXKRQuery::EnsureDriverQuery() {
  if (FQuery) return;
  CheckReady();
  TXKRConnexion* c = FConnexion;
  TCustomXKRConnection* cx = c->Acquire();
  RunThenAlways(
      [&] {
        FQuery = c->AllocateQuery();
        FQuery->SetConnexion(cx);
        FQuery->SetCheckActiveRecord([this] { CheckActiveRecord(); });
        FQuery->SetMaxBlobSize(FMaxBlobSize);
        FQuery->SetMaxRowCount(FMaxRowCount > 0 ? static_cast<uint32_t>(FMaxRowCount) : 0);
        FQuery->SetName(Name());
        FQuery->SetDebugSynchMode(EffectiveSynchMode());
        FQuery->SetSQL(FSQL->CommaText());
        FSQLChanged = false;
      },
      [&] { c->Release(cx); });
}

void TXKRQuery::ApplySQLIfChanged() {
  if (Active()) QueryError(u"has not been closed");
  if (FSQLChanged) ApplySQL();
}

void TXKRQuery::ApplySQL() {
  auto step = [&] {
    if (FQuery->Prepared()) FQuery->UnPrepare();
    FQuery->SetMaxRowCount(FMaxRowCount > 0 ? static_cast<uint32_t>(FMaxRowCount) : 0);
    FQuery->SetSQL(FSQL->CommaText());
    FSQLChanged = false;
  };
  RunWithRetry(String(), u" on Prepare ", step, step);
}

void TXKRQuery::ReleaseDriverQuery() {
  TCustomXKRQuery* q = FQuery;
  if (!q) return;
  q->SetCheckActiveRecord(nullptr);
  FQuery = nullptr;
  RunThenAlways(
      [&] {
        if (q->Prepared()) q->UnPrepare();
        q->SetConnexion(nullptr);
      },
      [&] {
        if (FConnexion)
          FConnexion->ReleaseQuery(q);
        else
          delete q;
      });
}

template <class F, class G>
void TXKRQuery::RunWithRetry(const String& operation, const String& label, F&& step, G&& retry) {
  try {
    try {
      step();
      return;
    } catch (const StdXKR::EXKRLostConnexion& e) {
      LogMsg(u"Lost DB connection " + FAlias + label + SQLText() + u" errmsg = " + e.Message);
    }
    FConnexion->RecreateBrokenConnexion();
    retry();
  } catch (const StdXKR::EXKRLostConnexion&) {
    throw;
  } catch (const Exception& e) {
    if (!operation.empty()) LogQueryError(operation, e);
    throw;
  }
}

// ---- running and moving

// The driver counts the automatic transaction it starts into this call's own variable: the
// connexion's count is shared by every thread.
void TXKRQuery::OpenDriverQuery() {
  uint32_t autoTx = 0;
  TXKRConnexion* c = FConnexion;
  RunThenAlways([&] { FQuery->Open(autoTx); }, [&] { c->AddAutoTxCount(autoTx); });
}

void TXKRQuery::ExecDriverQuery(TXKRConnexion* c) {
  uint32_t autoTx = 0;
  RunThenAlways([&] { FQuery->ExecSQL(autoTx); }, [&] { c->AddAutoTxCount(autoTx); });
}

void TXKRQuery::Open() {
  if (Active()) QueryError(u"has not been closed");
  CheckReady();
  StartTimings();
  try {
    RunWithRetry(
        u"Open", u" on Open ",
        [&] {
          EnsureDriverQuery();
          ApplySQLIfChanged();
          FQuery->SetMaxBlobSize(FMaxBlobSize);
          FQuery->SetMaxRowCount(FMaxRowCount > 0 ? static_cast<uint32_t>(FMaxRowCount) : 0);
          FQuery->SetDebugSynchMode(EffectiveSynchMode());
          OpenDriverQuery();
        },
        [&] { OpenDriverQuery(); });
  } catch (...) {
    // A failed Open leaves no row set for Close to end the timing: it ends here.
    if (FTimingsStarted) StopTimings();
    throw;
  }
  FRowNum = 0;
  FFirstStep = true;
  FHasActiveRecord = harUnknown;
}

void TXKRQuery::ExecSQL() {
  if (Active()) QueryError(u"has not been closed");
  CheckReady();
  if (FConnexion->ReadOnly()) QueryError(u"ExecSQL on a connection opened in READ ONLY mode");
  FConnexion->IncExecSQLCount();
  StartTimings();
  TXKRConnexion* c = FConnexion;
  RunThenAlways(
      [&] {
        RunWithRetry(
            u"ExecSQL", u" on ExecSQL ",
            [&] {
              EnsureDriverQuery();
              ApplySQLIfChanged();
              FQuery->SetBypassQueryLog(FBypassQueryLog);
              ExecDriverQuery(c);
            },
            [&] { ExecDriverQuery(c); });
      },
      [&] {
        c->SetLastActionTime();
        if (FTimingsStarted) StopTimings();
      });
}

void TXKRQuery::ExecSQL(const String& sql, const TXKRParamValues& params) {
  if (!sql.empty()) SetSQLText(sql);
  SetParams(params);
  ExecSQL();
}

void TXKRQuery::Close() {
  FHasActiveRecord = harNo;
  FRowNum = -1;
  if (!Active()) QueryError(u"has not been opened");
  RunThenAlways([&] { FQuery->Close(); },
          [&] {
            if (FConnexion) FConnexion->SetLastActionTime();
            StopTimings();
          });
}

bool TXKRQuery::Active() { return FQuery && FQuery->Active(); }

void TXKRQuery::CheckOpen() {
  if (!Active()) QueryError(u"has not been opened");
}

bool TXKRQuery::EOF_() {
  CheckOpen();
  if (FMaxRowCount < 1 || FRowNum < FMaxRowCount) {
    const bool atEnd = FQuery->Eof();
    FHasActiveRecord = atEnd ? harNo : harYes;
    return atEnd;
  }
  FHasActiveRecord = harNo;
  return true;
}

void TXKRQuery::Next() {
  if (FMaxRowCount > 0 && FRowNum >= FMaxRowCount) QueryError(u"EOF reached");
  CheckOpen();
  FQuery->Next();
  ++FRowNum;
  FHasActiveRecord = harUnknown;
}

bool TXKRQuery::Step() {
  if (FFirstStep)
    FFirstStep = false;
  else
    Next();
  return !EOF_();
}

void TXKRQuery::CheckActiveRecord() {
  if (FHasActiveRecord == harUnknown) {
    if (Active())
      EOF_();
    else
      FHasActiveRecord = harNo;
  }
  if (FHasActiveRecord != harYes) QueryError(u"no active record");
}

// ---- parameters

void TXKRQuery::PrepareParamAccess() {
  if (!FQuery) {
    StartTimings();
    EnsureDriverQuery();
  }
  ApplySQLIfChanged();
}

TXKRParam* TXKRQuery::FindParam(const String& name) {
  PrepareParamAccess();
  return FQuery->FindParam(name);
}

TXKRParam* TXKRQuery::ParamByName(const String& name) {
  TXKRParam* p = FindParam(name);
  if (!p) QueryError(Format(u"Unknown parameter \"%s\"", {name}));
  return p;
}

TXKRParam* TXKRQuery::ParamByIndex(int32_t index) {
  PrepareParamAccess();
  return FQuery->ParamByIndex(index);
}

int32_t TXKRQuery::ParamsCount() {
  PrepareParamAccess();
  return FQuery->ParamCount();
}

void TXKRQuery::SetParams(const TXKRParamValues& params) {
  PrepareParamAccess();
  if (FQuery->ParamCount() != static_cast<int32_t>(params.size()))
    QueryError(u"Invalid number of parameters in TXKRQuery.SetParams");
  for (size_t i = 0; i < params.size(); ++i) {
    TXKRParam* p = FQuery->ParamByIndex(static_cast<int32_t>(i));
    const TXKRParamValue& v = params[i];
    switch (v.Kind) {
      case TXKRParamValue::vkInteger:
      case TXKRParamValue::vkBoolean:
        p->AsInteger(static_cast<int32_t>(v.I));
        break;
      case TXKRParamValue::vkAnsiChar:
        p->AsString(AnsiToString(std::string(1, static_cast<char>(v.I))));
        break;
      case TXKRParamValue::vkWideChar:
        p->AsString(String(1, static_cast<Char>(v.I)));
        break;
      case TXKRParamValue::vkFloat:
        p->AsDateTime(v.D);
        break;
      case TXKRParamValue::vkAnsiString:
      case TXKRParamValue::vkPAnsiChar:
        p->AsString(AnsiToString(v.A));
        break;
      case TXKRParamValue::vkString:
        p->AsString(v.S);
        break;
      case TXKRParamValue::vkCurrency:
        p->AsCurrency(Currency::FromRaw(v.I));
        break;
      case TXKRParamValue::vkInt64:
        p->AsInt64(v.I);
        break;
      default:
        QueryError(Format(u"Type of parameter %s unsupported.", {p->ParamName()}));
    }
  }
}

void TXKRQuery::SetStringParam(const String& name, const String& value) { ParamByName(name)->AsString(value); }

void TXKRQuery::SetDateTimeParam(const String& name, TDateTime value) { ParamByName(name)->AsDateTime(value); }

// ---- fields

TXKRField* TXKRQuery::FindField(const String& name) {
  CheckOpen();
  if (!name.empty() && name[0] == u'\u00A4') return FieldByIndex(StrToIntDef(StringView(name).substr(1), -1));
  return FQuery->FindField(name);
}

TXKRField* TXKRQuery::FieldByName(const String& name) {
  CheckOpen();
  TXKRField* f = FQuery->FindField(name);
  if (!f) QueryError(u"unknown field " + name);
  return f;
}

TXKRField* TXKRQuery::FieldByIndex(int32_t index) {
  CheckOpen();
  return FQuery->FieldByIndex(index);
}

int32_t TXKRQuery::FieldsCount() {
  CheckOpen();
  return FQuery->FieldCount();
}

int32_t TXKRQuery::GetIntegerField(const String& name) { return FieldByName(name)->AsInteger(); }
int64_t TXKRQuery::GetInt64Field(const String& name) { return FieldByName(name)->AsInt64(); }
String TXKRQuery::GetStringField(const String& name) { return FieldByName(name)->AsString(); }
RawByteString TXKRQuery::GetBlobField(const String& name) { return FieldByName(name)->AsBlob(); }
TDateTime TXKRQuery::GetDateTimeField(const String& name) { return FieldByName(name)->AsDateTime(); }

// ---- diagnostics

String TXKRQuery::ParamsDebugString() {
  if (!LogParamValues() || !FQuery) return String();
  String result;
  try {
    const int32_t n = FQuery->ParamCount();
    for (int32_t i = 0; i < n; ++i) {
      TXKRParam* p = FQuery->ParamByIndex(i);
      const String name = p->ParamName();
      result += name + u"=" + (NameHasPassword(name) ? String(kMaskedValue) : p->GetStrDebugValue()) + u"\r\n";
    }
  } catch (const Exception&) {
    // Diagnostics never fail the operation they describe.
  }
  return result;
}

String TXKRQuery::ParamsLogString() {
  if (!LogParamValues()) return String();
  TXStringList lines;
  lines.SetText(ParamsDebugString());
  lines.RemoveEmptyStrings();
  return lines.CommaText();
}

void TXKRQuery::LogQueryError(const String& operation, const Exception& E) {
  if (dynamic_cast<const XKR::EXKRRemoteException*>(&E)) {
    LogMessageFmt(u"%s, %s", {String(E.ClassName()), E.Message});
    return;
  }
  LogMsg(String(ClassName()) + u"." + operation + u" (" + Name() + u"): " + E.ClassName() + u", \"" + E.Message +
         u"\"\r\n<<" + SQLText() + u">>\r\n" + ParamsDebugString());
}

void TXKRQuery::StartTimings() {
  if (FTimingsStarted) return;
  // Started once its start is written: a start that failed (the profile cannot be made) leaves
  // the next Open to start it, not a finish without a start.
  TraceQuery(this, true);
  FTimingsStarted = true;
}

void TXKRQuery::StopTimings() {
  VT_ASSERT(FTimingsStarted);
  FTimingsStarted = false;
  TraceQuery(this, false);
}

// ======================================================================================
// SQL trace, timing profile, enciphered parameter values, settings
// ======================================================================================

namespace {

uint64_t PerformanceCounter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int CreateProfileFile(const String& fileName) {
  return OpenRegularFile(UTF8Encode(fileName), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600).Release();
}

void WriteProfileBytes(int fd, const RawByteString& bytes, const String& fileName) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = sys::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;  // a write of nothing sets no errno
      throw EOSError(code, Format(u"Couldn't write the file \"%s\".\r\n%s", {fileName, SysErrorMessage(code)}));
    }
    done += static_cast<size_t>(n);
  }
}

// The profile's file made, in the order of the fallbacks, with its frequency line: a file without
// that line is no profile, so the profile counts as open only once it is written. A temporary file
// made for it that cannot be used goes again.
void OpenTimingProfile(TTimingProfile& p) {
  const String exe = GetExecutableFileName();
  String fileName = exe + u".ts";
  int fd = CreateProfileFile(fileName);
  if (fd < 0) {
    fileName = GetTempDirectory() + ExtractFileName(exe) + u".ts";
    fd = CreateProfileFile(fileName);
  }
  bool made = false;
  if (fd < 0) {
    fileName = CreateTempFileWithPrefix(ChangeFileExt(ExtractFileName(exe), u"") + u"_ts");
    made = true;
    fd = CreateProfileFile(fileName);
    if (fd < 0) {
      const int code = errno;
      sys::unlink(UTF8Encode(fileName).c_str());
      throw EOSError(code, Format(u"Cannot create file \"%s\". %s", {fileName, SysErrorMessage(code)}));
    }
  }
  try {
    auto names = std::make_unique<TXStringList>();
    WriteProfileBytes(fd, IntToStrRaw(1000000000) + "\r\n", fileName);
    p.TimingProfileFileName = fileName;
    p.TimingProfileNames = names.release();
  } catch (...) {
    sys::close(fd);
    if (made) sys::unlink(UTF8Encode(fileName).c_str());
    throw;
  }
  p.TimingProfileStream = fd;
}

void WriteTimingProfileLine(const String& name, bool start) {
  TTimingProfile& p = Profile();
  const uint64_t counter = PerformanceCounter();
  TClassLockGuard guard(p.TimingProfileLock);
  if (p.TimingProfileStream < 0) {
    delete p.TimingProfileNames;
    p.TimingProfileNames = nullptr;
    OpenTimingProfile(p);
  }
  const int index = p.TimingProfileNames->IndexOf(name);
  RawByteString line = start ? "S," : "F,";
  if (index < 0) {
    line += "\"" + UTF8Encode(name) + "\"";
  } else {
    line += IntToStrRaw(index);
  }
  line += "," + IntToStrRaw(static_cast<int64_t>(counter)) + "\r\n";
  WriteProfileBytes(p.TimingProfileStream, line, p.TimingProfileFileName);
  // A name is listed once its line is in the file: a later line gives only its index.
  if (index < 0) p.TimingProfileNames->Add(name);
}

// The text of the switch file without the line break that editors put at its end.
String TrimTrailingLineBreaks(String s) {
  while (!s.empty() && (s.back() == u'\r' || s.back() == u'\n')) s.pop_back();
  return s;
}

}  // namespace

void SetupSQLTrace(const String& executableFileName) {
  TTraceState& t = Trace();
  std::lock_guard<std::mutex> guard(t.Lock);
  t.SwitchFileName = ChangeFileExt(executableFileName, u".xkrtrace");
  t.TraceLogFileName.clear();
  t.TraceActive = FileExistsPlain(t.SwitchFileName);
  t.TraceExpiry = 0;
  if (!t.TraceActive) return;
  t.TraceExpiry = GetFileDateTime(t.SwitchFileName) + 2;
  if (Now() > t.TraceExpiry.load()) t.TraceActive = false;
  t.TraceLogFileName = TrimTrailingLineBreaks(LoadTextFromFile(t.SwitchFileName));
  if (t.TraceLogFileName.empty())
    t.TraceLogFileName = GetTempDirectory() + ExtractFileName(ChangeFileExt(executableFileName, u".xkrtracelog"));
}

bool SQLTraceActive() { return Trace().TraceActive.load(); }

String SQLTraceLogFileName() {
  std::lock_guard<std::mutex> guard(Trace().Lock);
  return Trace().TraceLogFileName;
}

void CheckTraceExpiry() {
  TTraceState& t = Trace();
  if (Now() <= t.TraceExpiry.load()) return;
  String switchFile;
  {
    std::lock_guard<std::mutex> guard(t.Lock);
    switchFile = t.SwitchFileName;
  }
  t.TraceExpiry = GetFileDateTime(switchFile) + 2;
  if (Now() > t.TraceExpiry.load()) t.TraceActive = false;
}

void WriteTraceLine(const String& queryName, const String& alias, const String& middleware, const String& dbLocation,
                    const String& sql, const String& paramsLog, bool start) {
  TXStringList fields;
  fields.Add(FormatDateTime(u"yyyy-mm-dd hh:nn:ss:zzz", Now()));
  fields.Add(tTraceThreadLabel);
  fields.Add(queryName);
  fields.Add(alias);
  fields.Add(middleware);
  fields.Add(dbLocation);
  fields.Add(ReplaceChar(u'\n', u' ', ReplaceChar(u'\r', u' ', sql)));
  fields.Add(paramsLog);
  fields.Add(start ? u"S" : u"F");
  AppendTraceBytes(SQLTraceLogFileName(), UTF8Encode(fields.CommaText()) + "\r\n");
}

void TraceQuery(TXKRQuery* query, bool start) {
  TTimingProfile& p = Profile();
  if (p.TimingProfileEnabled) WriteTimingProfileLine(query->Name().empty() ? String(query->ClassName()) : query->Name(), start);
  if (TTimingCallback callback = p.TimingCallback.load())
    callback(p.Context.load(), query, query->Name().empty() ? String(query->ClassName()) : query->Name(), start);
  if (!Trace().TraceActive) return;
  try {
    CheckTraceExpiry();
    TXKRConnexion* c = query->AttachedConnexion();
    WriteTraceLine(query->Name(), query->Alias(), c ? c->Middleware() : String(),
                   c && c->Opened() ? c->DBLocationString() : String(), query->SQLText(), query->ParamsLogString(),
                   start);
  } catch (const Exception& e) {
    // The statement has run (or will): a trace that cannot be written goes off with one line.
    if (Trace().TraceActive.exchange(false))
      LogMsg(u"SQL trace switched off, " + String(e.ClassName()) + u": " + e.Message);
  } catch (...) {
    Trace().TraceActive = false;
  }
}

void SetTimingProfileEnabled(bool enabled) { Profile().TimingProfileEnabled = enabled; }

void SetTimingCallback(TTimingCallback callback, void* context) {
  Profile().Context = context;
  Profile().TimingCallback = callback;
}

void SetTraceThreadLabel(const String& label) { tTraceThreadLabel = label; }

// ---- settings and the parameter key

void ConfigureXKRSettings(const TXKRSettingReader& setting) {
  TSettingsState& s = Settings();
  s.LockTimeoutDefault = StrToIntDef(setting(u"Debug", u"XKRLockTimeout"), 10000);
  s.LogParamValues = StrToBoolMultiLang(setting(u"Debug", u"XKRLogParamValues"), false);

  RawByteString key;
  String problem;
  String keyText = Trim(setting(u"XKR", u"ParamKey"));
  if (keyText.empty()) {
    String keyFile = Trim(setting(u"XKR", u"ParamKeyFile"));
    try {
      if (keyFile.empty()) keyFile = GetOrvandelDataDir() + u"XKRParamKey";
      RawByteString data;
      if (LoadPrivateFile(keyFile, data))
        keyText = AnsiToString(TrimRaw(data));
      else
        problem = u"no key configured (setting \"XKR\"/\"ParamKey\", or the private file \"" + keyFile + u"\")";
    } catch (const Exception& e) {
      problem = u"the key file cannot be used: " + e.Message;
    }
  }
  if (!keyText.empty()) {
    key = Base64DecodeUnicode(keyText);
    if (key.size() != 64) {
      problem = Format(u"the configured key gives %d bytes, 64 expected", {static_cast<int>(key.size())});
      key.clear();
    }
  }
  std::lock_guard<std::mutex> guard(s.KeyLock);
  s.ParamKey = key;
  s.KeyProblem = problem;
  s.KeyProblemLogged = false;
}

int32_t LockTimeoutDefault() { return Settings().LockTimeoutDefault.load(); }
bool LogParamValues() { return Settings().LogParamValues.load(); }

String DecipherParamValue(const String& value) {
  RawByteString data;
  bool utf8 = false;
  if (value.starts_with(u"!!")) {
    data = Base64DecodeUnicode(value.substr(2));
    utf8 = true;
  } else if (value.starts_with(u"!64}@")) {
    data = Base64DecodeUnicode(value.substr(5));
  } else if (value.starts_with(u"!}@")) {
    data = StringToAnsi(StringView(value).substr(3));
  } else {
    return value;
  }
  RawByteString key;
  {
    TSettingsState& s = Settings();
    std::lock_guard<std::mutex> guard(s.KeyLock);
    key = s.ParamKey;
    if (key.empty()) {
      if (!s.KeyProblemLogged) {
        s.KeyProblemLogged = true;
        CrashLog(u"ERR", u"Enciphered parameter values cannot be read: " + s.KeyProblem, String());
      }
      return String();
    }
  }
  if (data.empty() || data.size() % 8 != 0) return String();
  const RawByteString clear = TrimRaw(RC5DecryptString(data, key, rc5CBC));
  return utf8 ? UTF8Decode(clear) : AnsiToString(clear);
}

// ---- start-up and shut-down

void InitXKR() {
  ConfigureXKRSettings([](const String& section, const String& key) {
    try {
      return ReadSetting(section, key, String());
    } catch (const Exception& e) {
      LogException(e, u"XKR settings");
      return String();
    }
  });
  SetupSQLTrace(GetExecutableFileName());
}

void FiniXKR() {
  TTimingProfile& p = Profile();
  {
    TClassLockGuard guard(p.TimingProfileLock);
    if (p.TimingProfileStream >= 0) sys::close(p.TimingProfileStream);
    p.TimingProfileStream = -1;
    p.TimingProfileFileName.clear();
    delete p.TimingProfileNames;
    p.TimingProfileNames = nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(Settings().KeyLock);
    std::fill(Settings().ParamKey.begin(), Settings().ParamKey.end(), '\0');
    Settings().ParamKey.clear();
  }
  {
    std::lock_guard<std::mutex> guard(Trace().Lock);
    Trace().TraceLogFileName.clear();
    Trace().TraceActive = false;
  }
  std::lock_guard<std::mutex> guard(RollbackCallbacks().Lock);
  RollbackCallbacks().List.clear();
}

}  // namespace vt
