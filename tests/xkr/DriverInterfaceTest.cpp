// The driver interface: the middleware registry, engine codes, connection ids and savepoint names,
// the base behaviour of the abstract classes, the exceptions and the query's field and parameter
// lookups.
#include <gtest/gtest.h>

#include <typeinfo>

#include "XKR/UQueryLog.h"
#include "XKR/USQLiteTools.h"
#include "XKR/XKRP2PProxy.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "xkr/FakeMiddleware.h"

namespace vt::test {
namespace {

using StdXKR::EXKRConnexionFailed;
using StdXKR::EXKRException;
using StdXKR::EXKRLostConnexion;

// Names are upper-cased for the registry, but error texts name them as the caller wrote them.
TEST(MiddlewareRegistry, KeysByUpperCasedName) {
  const auto cx = XKRConnectionClassOf<TFakeConnection>();
  const auto q = XKRQueryClassOf<TFakeQuery>();
  // The real "SQLite3" middleware is registered at start-up: set aside for the test, then back.
  const TMiddlewareClasses real = GetMiddlewareClasses(u"SQLite3");
  UnRegisterMiddleware(u"SQLite3");
  RegisterMiddleware(u"SQLite3", cx, q);
  EXPECT_EQ(MessageOf([&] { RegisterMiddleware(u"sqlite3", cx, q); }), u"Exception: Duplicate Middleware: sqlite3");
  EXPECT_EQ(GetMiddlewareClasses(u"sQlItE3").ConnectionClass, cx);
  EXPECT_EQ(GetMiddlewareClasses(u"SQLITE3").QueryClass, q);
  UnRegisterMiddleware(u"SQLITE3");
  EXPECT_EQ(MessageOf([] { GetMiddlewareClasses(u"SQLite3"); }), u"Exception: Unregistered Middleware: SQLite3");
  UnRegisterMiddleware(u"NeverRegistered");  // ignored
  RegisterMiddleware(u"sqlite3", cx, q);      // the name is free again
  UnRegisterMiddleware(u"sqlite3");
  RegisterMiddleware(u"SQLite3", real.ConnectionClass, real.QueryClass);
}

// The classes made through a class reference report the driver's own class and class operations.
TEST(MiddlewareRegistry, ClassReferencesConstructDriverObjects) {
  RegisterFakeMiddleware();
  const TMiddlewareClasses classes = GetMiddlewareClasses(u"fake");
  std::unique_ptr<TCustomXKRConnection> cx(classes.ConnectionClass->Create());
  std::unique_ptr<TCustomXKRQuery> q(classes.QueryClass->Create());
  EXPECT_EQ(cx->ClassName(), u"TFakeConnection");
  EXPECT_EQ(q->ClassName(), u"TFakeQuery");
  EXPECT_EQ(classes.ConnectionClass->ClassInfo->ClassName(), u"TFakeConnection");
  EXPECT_FALSE(classes.ConnectionClass->NeedOleInit());
  EXPECT_EQ(classes.ConnectionClass->HTMLAliasDocumentation(), U("Middleware non documenté."));
}

// Ordinals, codes and names travel on the remote-database wire: they must keep their values.
TEST(DriverEnumerations, WireValuesAndEngineCodes) {
  EXPECT_EQ(static_cast<int>(XKRftUnknown), 0);
  EXPECT_EQ(static_cast<int>(XKRftString), 1);
  EXPECT_EQ(static_cast<int>(XKRftInteger), 2);
  EXPECT_EQ(static_cast<int>(XKRftFloat), 3);
  EXPECT_EQ(static_cast<int>(XKRftDateTime), 4);
  EXPECT_EQ(static_cast<int>(XKRftBlob), 5);
  EXPECT_EQ(static_cast<int>(XKRftCurrency), 6);
  EXPECT_EQ(static_cast<int>(XKRftInt64), 7);
  const char16_t* names[] = {u"Unknown", u"String", u"Integer", u"Float", u"DateTime", u"Blob", u"Currency", u"Int64"};
  for (int i = 0; i < kXKRFieldTypeCount; ++i) EXPECT_EQ(String(XKRFieldTypeNames[i]), names[i]);

  struct Case { const char16_t* code; TDBEngine engine; };
  const Case cases[] = {
      {u"FDB", dbFireBird},   {u"msa", dbMSAccess}, {u"GEN", dbGeneric},       {u"ora", dbOracle},
      {u"MSSQL", dbMSSQLServer}, {u"sqlite", dbSQLite}, {u"SQLITE", dbSQLite}, {u"PgSql", dbPostgreSQL},
      {u"", dbGeneric},       {u"DB2", dbGeneric},  {u"SQLite3", dbGeneric},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToDBEngine(c.code), c.engine) << ToUTF8(c.code);
  for (int i = 0; i < kDBEngineCount; ++i) EXPECT_EQ(StrToDBEngine(DBEngineShortCodes[i]), static_cast<TDBEngine>(i));
}

// Every Open takes a new number, a failed one included; Close gives 0 back.
TEST(DriverConnection, ConnectionIdsAreNeverReused) {
  ResetFakeControl();
  TFakeConnection a, b, c;
  EXPECT_EQ(a.ConnectionID(), 0);
  a.Open();
  const int32_t first = a.ConnectionID();
  EXPECT_GT(first, 0);
  FakeControl().FailOpens = 1;
  EXPECT_EQ(MessageOf([&] { b.Open(); }), u"Exception: Fake open failed");
  EXPECT_EQ(b.ConnectionID(), 0);
  c.Open();
  EXPECT_EQ(c.ConnectionID(), first + 2);
  a.Close();
  EXPECT_EQ(a.ConnectionID(), 0);
  EXPECT_EQ(FakeControl().Closes, 1);
}

// Savepoint names count up for the life of the object, across transactions.
TEST(DriverConnection, SavePointNamesCountUp) {
  TFakeConnection cx;
  cx.StartTransaction(tmNormal);
  EXPECT_EQ(cx.NewSavePointName(), u"XKRSP_1");
  cx.Commit();
  cx.StartTransaction(tmReadOnly);
  EXPECT_EQ(cx.NewSavePointName(), u"XKRSP_2");
  cx.RollBack();
  EXPECT_EQ(cx.NewSavePointName(), u"XKRSP_3");
  EXPECT_EQ(cx.SavePointCount(), 3);
}

// What a driver gets when it supplies nothing but the abstract minimum.
TEST(DriverConnection, BaseBehaviour) {
  TFakeConnection cx;
  struct Case { const char* what; std::function<void()> call; const char16_t* expected; };
  const Case cases[] = {
      {"SavePoint", [&] { cx.SavePoint(); }, u"Exception: SavePoint not supported by TFakeConnection"},
      {"RollbackToSavePoint", [&] { cx.RollbackToSavePoint(u"XKRSP_1"); },
       u"Exception: Rollback to SavePoint not supported by TFakeConnection"},
      {"ReleaseSavePoint", [&] { cx.ReleaseSavePoint(u"XKRSP_1"); },
       u"Exception: Release SavePoint not supported by TFakeConnection"},
      {"QueryLogCheckpoint", [&] { cx.QueryLogCheckpoint(u"me"); },
       u"Exception: QueryLog checkpointing not supported for TFakeConnection"},
      {"abstract IndexDefs", [&] { cx.IndexDefs(u"T"); }, u"EAbstractError: TFakeConnection.IndexDefs : abstract"},
      {"abstract RecreateBrokenConnexion", [&] { cx.RecreateBrokenConnexion(u""); },
       u"EAbstractError: TFakeConnection.RecreateBrokenConnexion : abstract"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.expected) << c.what;

  try {
    cx.SequenceSet(u"S", 5);
    ADD_FAILURE() << "SequenceSet did not fail";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message.find(u"SequenceSet unsupported"), String::npos);
  }
  EXPECT_EQ(cx.ViewNames(true), u"");
  EXPECT_EQ(cx.DBLocationString(), u"");  // the fake's own: LOCATION is not set
  for (const String& s : {cx.ForeignKeyDefs(u"T"), cx.ReferencedByTables(u"T"), cx.PrimaryKeyDef(u"T"),
                          cx.CheckConstraintsDefs(u"T"), cx.TriggersDefs(u"T"), cx.SequenceNames(false),
                          cx.SequenceProps(u"S")})
    EXPECT_EQ(s, u"???");
  EXPECT_EQ(cx.SequenceGenerate(u"S", 3), nullptr);
  EXPECT_FALSE(cx.HasPendingQueries());
  EXPECT_EQ(TCustomXKRConnection().DBLocationString(), u"???");
}

// Encrypt goes through the installation's local key: a round trip gives the data back.
TEST(DriverConnection, EncryptWithLocalKey) {
  TFakeConnection cx;
  const RawByteString data = "connection secret";
  const RawByteString sealed = cx.Encrypt(data, true);
  EXPECT_NE(sealed, data);
  EXPECT_EQ(cx.Encrypt(sealed, false), data);
}

// A failed reconnection makes the connection unpoolable and leaves one MSG line.
TEST(DriverConnection, LogRecreateBrokenConnexionError) {
  TLogCapture log;
  TFakeConnection cx;
  cx.LogRecreateBrokenConnexionError(u"DoOpen", EOSError(5, u"I/O error"));
  EXPECT_TRUE(cx.NotPoolable());
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], u"MSG TFakeConnection.RecreateBrokenConnexion DoOpen, EOSError: I/O error");
}

// Every item named PASSWORD is masked, whatever its case and value; nothing else changes.
TEST(XKRExceptions, CreateWithInfosMasksPasswords) {
  struct Case { const char* what; const char16_t* params; const char16_t* shown; };
  const Case cases[] = {
      {"with password", u"DB_NAME=x.db,PASSWORD=secret,USER=bob", u"DB_NAME=x.db,PASSWORD=######,USER=bob"},
      {"empty password", u"USER=bob,PASSWORD=", u"USER=bob,PASSWORD=######"},
      {"lower case name", u"password=abc", u"password=######"},
      {"quoted value", u"\"PASSWORD=a b,c\",X=1", u"PASSWORD=######,X=1"},
      {"two password items", u"PASSWORD=one,Password=two", u"PASSWORD=######,Password=######"},
      {"no password", u"DB_NAME=\"my db.sql3\",USER=bob", u"DB_NAME=\"my db.sql3\",USER=bob"},
      {"PASSWORDS is another name", u"PASSWORDS=keep", u"PASSWORDS=keep"},
  };
  for (const auto& c : cases) {
    try {
      EXKRException::CreateWithInfos(u"Lost", u"host:3562", c.params);
    } catch (const EXKRLostConnexion& e) {
      EXPECT_EQ(e.Message, u"Lost\r\nP2PServer=host:3562\r\nDBParams=" + String(c.shown)) << c.what;
      EXPECT_EQ(String(e.ClassName()), u"EXKRLostConnexion");
      continue;
    }
    ADD_FAILURE() << c.what << ": no EXKRLostConnexion";
  }
}

TEST(XKRExceptions, MessageForms) {
  TFakeConnection cx;
  const EXKRException e = EXKRException::CreateForConnectionClass(u"%s Release into wrong family", &cx);
  EXPECT_EQ(e.Message, u"TFakeConnection Release into wrong family");
  const EXKRConnexionFailed f = EXKRConnexionFailed::CreateOnException(EOSError(2, u"No such file"));
  EXPECT_EQ(f.Message, u"EOSError: No such file");
  // The components' handlers catch the base class.
  try {
    throw f;
  } catch (const EXKRException& caught) {
    EXPECT_EQ(String(caught.ClassName()), u"EXKRConnexionFailed");
  }
}

// An error carried to another thread (a copy made with Clone, raised there with Rethrow) is
// raised as its own class with its text, so that handlers of the class still take it.
TEST(XKRExceptions, ACarriedErrorKeepsItsClass) {
  const std::shared_ptr<const Exception> errors[] = {
      std::make_shared<EXKRException>(u"base"),
      std::make_shared<EXKRLostConnexion>(u"lost"),
      std::make_shared<EXKRConnexionFailed>(u"failed"),
      std::make_shared<XKR::EXKRException>(u"component"),
      std::make_shared<ESQLite>(static_cast<sqlite3*>(nullptr)),
      std::make_shared<EQueryLog>(u"query log"),
      std::make_shared<EXKRP2PException>(u"proxy"),
      std::make_shared<EXKRP2PRemoteException>(u"remote"),
  };
  for (const auto& e : errors) {
    const std::shared_ptr<const Exception> copy = e->Clone();
    try {
      copy->Rethrow();
    } catch (const Exception& raised) {
      EXPECT_EQ(typeid(raised), typeid(*e)) << UTF8Encode(e->ClassName());
      EXPECT_EQ(String(raised.ClassName()), String(e->ClassName()));
      EXPECT_EQ(raised.Message, e->Message) << UTF8Encode(e->ClassName());
    }
  }
}

// The name index is built once per row set, looked up without regard to case and rebuilt after
// the fields change.
TEST(DriverQuery, FindFieldUsesRebuiltIndex) {
  TFakeQuery q;
  q.AddTestField(new TFakeField(u"NAME", XKRftString, String(u"x")));
  q.AddTestField(new TFakeField(u"Id", XKRftInt64, int64_t{7}));
  ASSERT_NE(q.FindField(u"name"), nullptr);
  EXPECT_EQ(q.FindField(u"name")->FieldName(), u"NAME");
  EXPECT_EQ(q.FindField(u"ID"), q.FieldByIndex(1));
  EXPECT_EQ(q.FindField(u"unknown"), nullptr);
  EXPECT_EQ(q.FieldByIndex(0)->Owner(), &q);

  q.ClearFields();
  EXPECT_EQ(q.FieldCount(), 0);
  q.AddTestField(new TFakeField(u"OTHER", XKRftInteger, int32_t{1}));
  EXPECT_EQ(q.FindField(u"name"), nullptr);
  EXPECT_NE(q.FindField(u"other"), nullptr);
  EXPECT_THROW(q.FieldByIndex(1), EListError);
}

// Fields get the query's check callback when they are added; drivers call it before reads.
TEST(DriverQuery, FieldsTakeTheCheckCallback) {
  TFakeQuery q;
  int checks = 0;
  q.SetCheckActiveRecord([&] { ++checks; });
  struct TCheckingField : TFakeField {
    using TFakeField::TFakeField;
    int32_t AsInteger() override {
      DoCheckActiveRecord();
      return TFakeField::AsInteger();
    }
  };
  q.AddTestField(new TCheckingField(u"N", XKRftInteger, int32_t{3}));
  EXPECT_EQ(q.FieldByIndex(0)->AsInteger(), 3);
  EXPECT_EQ(checks, 1);
}

// Parameters are made lazily; a PopulateParams that fails before adding anything is retried on
// the next access, one that fails after adding some keeps them.
TEST(DriverQuery, EnsureParamsRetriesAFailedPopulate) {
  TFakeQuery q;
  EXPECT_EQ(q.ParamCount(), 0);  // the constructor's empty list: no PopulateParams
  EXPECT_EQ(q.PopulateCalls, 0);

  q.SetSQL(u"select :ID");  // drops the list
  int failures = 2;
  q.OnPopulateParams = [&](TFakeQuery* self) {
    if (failures-- > 0) throw Exception(u"engine busy");
    self->AddTestParam(new TFakeParam(u"id"));
  };
  EXPECT_THROW(q.ParamCount(), Exception);
  EXPECT_THROW(q.FindParam(u"ID"), Exception);
  EXPECT_EQ(q.ParamCount(), 1);
  EXPECT_EQ(q.PopulateCalls, 3);
  EXPECT_EQ(q.FindParam(u"ID"), q.ParamByIndex(0));
  EXPECT_EQ(q.FindParam(u"other"), nullptr);
  EXPECT_EQ(q.PopulateCalls, 3);

  q.SetSQL(u"select :A, :B");
  q.OnPopulateParams = [](TFakeQuery* self) {
    self->AddTestParam(new TFakeParam(u"A"));
    throw Exception(u"second parameter unreadable");
  };
  EXPECT_THROW(q.ParamCount(), Exception);
  EXPECT_EQ(q.ParamCount(), 1);  // kept: not populated again
  EXPECT_EQ(q.PopulateCalls, 4);

  q.ClearParams();
  q.InitEmptyParams();
  EXPECT_EQ(q.ParamCount(), 0);
  EXPECT_EQ(q.PopulateCalls, 4);
}

// FindParam answers as SameParamName does, whether it compares a few names or looks many up in
// its index: the first of two names that compare equal, the driver's own comparison (here one that
// tells case apart), parameters added after a lookup, and nothing left of a list once cleared.
TEST(DriverQuery, FindParamFollowsTheDriversComparisonAtAnyCount) {
  struct TExactParam : TFakeParam {
    using TFakeParam::TFakeParam;
    bool SameParamName(const String& aName) override { return aName == ParamName(); }
    String ParamNameKey(const String& aName) override { return aName; }
  };
  for (const int count : {3, 40}) {
    SCOPED_TRACE(count);
    TFakeQuery q;
    std::vector<TXKRParam*> plain, exact;
    for (int i = 0; i < count; ++i) {
      const String n = IntToStr(static_cast<int64_t>(i));
      plain.push_back(new TFakeParam(u"p" + n));
      exact.push_back(new TExactParam(u"Ex" + n));
    }
    for (TXKRParam* p : plain) q.AddTestParam(p);
    q.AddTestParam(new TFakeParam(u"P0"));  // the same name as p0 for SameParamName
    EXPECT_EQ(q.FindParam(u"P0"), plain[0]);
    EXPECT_EQ(q.FindParam(u"p" + IntToStr(static_cast<int64_t>(count - 1))), plain.back());
    EXPECT_EQ(q.FindParam(u"p"), nullptr);
    EXPECT_EQ(q.FindParam(u"p0 "), nullptr);
    auto* late = new TFakeParam(u"late");
    q.AddTestParam(late);
    EXPECT_EQ(q.FindParam(u"LATE"), late);

    q.ClearParams();
    EXPECT_EQ(q.FindParam(u"p0"), nullptr);  // populated again: the fake adds nothing
    q.ClearParams();
    q.InitEmptyParams();
    for (TXKRParam* p : exact) q.AddTestParam(p);
    EXPECT_EQ(q.FindParam(u"Ex1"), exact[1]);
    EXPECT_EQ(q.FindParam(u"EX1"), nullptr);
    EXPECT_EQ(q.FindParam(u"ex1"), nullptr);
  }
}

}  // namespace
// A driver that leaves out an operation the interface declares abstract: each call says which class
// and which operation, and a failed Open leaves no connection number behind.
TEST(DriverConnection, EveryOperationLeftOutIsNamedAbstract) {
  TCustomXKRConnection cx;
  TCustomXKRQuery q;
  TXKRField field;
  TXKRParam param;
  uint32_t tx = 0;
  struct Case { const char* what; std::function<void()> call; const char16_t* expected; };
  const Case cases[] = {
      {"Open", [&] { cx.Open(); }, u"EAbstractError: TCustomXKRConnection.DoOpen : abstract"},
      {"Close", [&] { cx.Close(); }, u"EAbstractError: TCustomXKRConnection.DoClose : abstract"},
      {"Connected", [&] { cx.Connected(); }, u"EAbstractError: TCustomXKRConnection.Connected : abstract"},
      {"StartTransaction", [&] { cx.StartTransaction(tmNormal); },
       u"EAbstractError: TCustomXKRConnection.StartTransaction : abstract"},
      {"Commit", [&] { cx.Commit(); }, u"EAbstractError: TCustomXKRConnection.Commit : abstract"},
      {"RollBack", [&] { cx.RollBack(); }, u"EAbstractError: TCustomXKRConnection.RollBack : abstract"},
      {"InTransaction", [&] { cx.InTransaction(); }, u"EAbstractError: TCustomXKRConnection.InTransaction : abstract"},
      {"SetParams", [&] { cx.SetParams(u""); }, u"EAbstractError: TCustomXKRConnection.SetParams : abstract"},
      {"DBEngine", [&] { cx.DBEngine(); }, u"EAbstractError: TCustomXKRConnection.DBEngine : abstract"},
      {"TableNames", [&] { cx.TableNames(false); }, u"EAbstractError: TCustomXKRConnection.TableNames : abstract"},
      {"FieldDefs", [&] { cx.FieldDefs(u"T"); }, u"EAbstractError: TCustomXKRConnection.FieldDefs : abstract"},
      {"SetConnexion", [&] { q.SetConnexion(&cx); }, u"EAbstractError: TCustomXKRQuery.SetConnexion : abstract"},
      {"GetConnexion", [&] { q.GetConnexion(); }, u"EAbstractError: TCustomXKRQuery.GetConnexion : abstract"},
      {"query Open", [&] { q.Open(tx); }, u"EAbstractError: TCustomXKRQuery.Open : abstract"},
      {"query Close", [&] { q.Close(); }, u"EAbstractError: TCustomXKRQuery.Close : abstract"},
      {"Next", [&] { q.Next(); }, u"EAbstractError: TCustomXKRQuery.Next : abstract"},
      {"Eof", [&] { q.Eof(); }, u"EAbstractError: TCustomXKRQuery.Eof : abstract"},
      {"ExecSQL", [&] { q.ExecSQL(tx); }, u"EAbstractError: TCustomXKRQuery.ExecSQL : abstract"},
      {"Active", [&] { q.Active(); }, u"EAbstractError: TCustomXKRQuery.Active : abstract"},
      {"Prepare", [&] { q.Prepare(); }, u"EAbstractError: TCustomXKRQuery.Prepare : abstract"},
      {"UnPrepare", [&] { q.UnPrepare(); }, u"EAbstractError: TCustomXKRQuery.UnPrepare : abstract"},
      {"Prepared", [&] { q.Prepared(); }, u"EAbstractError: TCustomXKRQuery.Prepared : abstract"},
      {"SetSQL", [&] { q.SetSQL(u"select 1"); }, u"EAbstractError: TCustomXKRQuery.SetSQL : abstract"},
      {"DataType", [&] { field.DataType(); }, u"EAbstractError: TXKRField.DataType : abstract"},
      {"FieldName", [&] { field.FieldName(); }, u"EAbstractError: TXKRField.FieldName : abstract"},
      {"IsNull", [&] { field.IsNull(); }, u"EAbstractError: TXKRField.IsNull : abstract"},
      {"SetAsString", [&] { param.SetAsString(u"x"); }, u"EAbstractError: TXKRParam.SetAsString : abstract"},
      {"SetAsInteger", [&] { param.SetAsInteger(1); }, u"EAbstractError: TXKRParam.SetAsInteger : abstract"},
      {"SetAsInt64", [&] { param.SetAsInt64(1); }, u"EAbstractError: TXKRParam.SetAsInt64 : abstract"},
      {"SetAsFloat", [&] { param.SetAsFloat(1.5); }, u"EAbstractError: TXKRParam.SetAsFloat : abstract"},
      {"SetAsDateTime", [&] { param.SetAsDateTime(2.5); }, u"EAbstractError: TXKRParam.SetAsDateTime : abstract"},
      {"SetAsBlob", [&] { param.SetAsBlob("b"); }, u"EAbstractError: TXKRParam.SetAsBlob : abstract"},
      {"SetAsCurrency", [&] { param.SetAsCurrency(Currency{10000}); }, u"EAbstractError: TXKRParam.SetAsCurrency : abstract"},
      {"ParamName", [&] { param.ParamName(); }, u"EAbstractError: TXKRParam.ParamName : abstract"},
      {"SetNull", [&] { param.SetNull(); }, u"EAbstractError: TXKRParam.SetNull : abstract"},
      {"SetType", [&] { param.SetType(XKRftString); }, u"EAbstractError: TXKRParam.SetType : abstract"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.expected) << c.what;
  EXPECT_EQ(cx.ConnectionID(), 0) << "no number kept by the failed Open";
}

// A middleware registered without its classes is a consistency error, and nothing is registered;
// a parameter index the query does not hold is refused.
TEST(DriverQuery, RefusesMissingClassesAndParameterIndexes) {
  EXPECT_THROW(RegisterMiddleware(u"Incomplete", nullptr, nullptr), EAssertionFailed);
  EXPECT_EQ(MessageOf([] { GetMiddlewareClasses(u"Incomplete"); }), u"Exception: Unregistered Middleware: Incomplete");
  TFakeQuery q;
  q.SetSQL(u"select :ID");  // drops the list; the next use populates it
  q.OnPopulateParams = [](TFakeQuery* self) { self->AddTestParam(new TFakeParam(u"id")); };
  EXPECT_EQ(MessageOf([&] { q.ParamByIndex(1); }), u"EListError: List index out of bounds (1)");
  EXPECT_EQ(MessageOf([&] { q.ParamByIndex(-1); }), u"EListError: List index out of bounds (-1)");
  EXPECT_EQ(q.ParamByIndex(0)->ParamName(), u"id");
}

}  // namespace vt::test
