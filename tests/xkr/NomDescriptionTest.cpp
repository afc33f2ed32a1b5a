// The name/description objects: filer form, change flags, the query columns and parameters with
// their length question, and the named objects' friendly names, HTML and preview.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "Libraries/UDialogHooks.h"
#include "Libraries/UHierarchical.h"
#include "Libraries/UResList.h"
#include "XKR/UPolymorphicNamedObject.h"
#include "XKR/XKR.h"
#include "platform/rtl/ClassRegistry.h"
#include "platform/rtl/Unicode.h"
#include "support/FailureSweep.h"
#include "support/TestSupport.h"
#include "xkr/SQLiteTestSupport.h"

using namespace vt;
using vt::test::TTempDir;

namespace {

// The dialogs as a test answers them: every question recorded and answered by gAnswer.
std::vector<String> gQuestions, gErrors;
// Keeps the answer of the last recorder after that recorder is gone, until the next one is
// constructed.
bool gAnswer = true;
void RecordError(const String& text) { gErrors.push_back(text); }
bool RecordQuestion(const String& text, bool) {
  gQuestions.push_back(text);
  return gAnswer;
}

// Installs the two hooks for the length of a scope. The destructor sets them to null and does not
// put earlier ones back, so recorders must follow one another and not nest: the end of an inner
// one would leave the outer one recording nothing.
class DialogRecorder {
 public:
  explicit DialogRecorder(bool answer) {
    gQuestions.clear();
    gErrors.clear();
    gAnswer = answer;
    SetDialogHooks(&RecordError, &RecordQuestion);
  }
  ~DialogRecorder() { SetDialogHooks(nullptr, nullptr); }
};

// Attributes set on the writer, by name.
class TAttributeWriter : public THierarchicalWriter {
 public:
  using THierarchicalWriter::AddChild;
  using THierarchicalWriter::SetAttribute;
  // Returning the writer itself sends the attributes of nested children into the same flat lists.
  THierarchicalWriter* AddChild(const String&, const String&) override { return this; }
  THierarchicalWriter* InsertChild(int, const String&, const String&) override { return this; }
  // Order keeps a name that is set twice, while the map keeps only its last value, so comparing
  // Order also reveals repeated writes.
  void SetAttribute(const String& name, const String& value) override {
    Order.push_back(name);
    Attributes[name] = value;
  }
  void SetValue(const String&) override {}
  std::vector<String> Order;
  std::map<String, String> Attributes;
};

// The angle brackets in the name matter to the HTML test, which expects them escaped as "Probe
// &lt;1&gt;".
class TNamedProbe : public TPolymorphicNamedObject {
  VT_CLASS(TNamedProbe, TPolymorphicNamedObject)
 public:
  String FriendlyName() const override { return u"Probe <1>"; }
};
VT_IMPLEMENT_NAMED_CLASS_CREATE(TNamedProbe, TPolymorphicNamedObject)

class TNamedObjectWithAVeryLongClassNameThatGoesOnAndOnBeyondSixtyCharacters : public TPolymorphicNamedObject {
  // No FriendlyName override here, so the name has to come from the class name, which is 70
  // characters long.
  VT_CLASS(TNamedObjectWithAVeryLongClassNameThatGoesOnAndOnBeyondSixtyCharacters, TPolymorphicNamedObject)
};
VT_IMPLEMENT_NAMED_CLASS_CREATE(TNamedObjectWithAVeryLongClassNameThatGoesOnAndOnBeyondSixtyCharacters,
                                TPolymorphicNamedObject)

// Counts its living instances.
class TCountedProbe : public TPolymorphicNamedObject {
  VT_CLASS(TCountedProbe, TPolymorphicNamedObject)
 public:
  // Runs only once the base part is built. If the base constructor throws, neither this nor the
  // destructor runs, and the count stays balanced.
  TCountedProbe() { ++Alive; }
  ~TCountedProbe() override { --Alive; }
  String FriendlyName() const override { return u"Counted probe with a name long enough to be cut at sixty characters"; }
  static inline int Alive = 0;
};
VT_IMPLEMENT_NAMED_CLASS_CREATE(TCountedProbe, TPolymorphicNamedObject)

String gPreviewCaption, gPreviewHTML;
int gPreviewCalls = 0;
// Answers true only when a resource list came with the page, so a true result in the preview test
// also depends on that list.
bool RecordPreview(const String& caption, const String& html, TWebRessourceList* resources) {
  ++gPreviewCalls;
  gPreviewCaption = caption;
  gPreviewHTML = html;
  return resources != nullptr;
}

// n must not be negative: the cast would turn -1 into a huge length.
String Repeat(char16_t c, int n) { return String(static_cast<size_t>(n), c); }

}  // namespace

TEST(NomDescription, FilerFormAndRoundTrips) {
  struct Case {
    String nom, description;
    std::string bytes;  // expected stored form, empty for "not checked"
  } cases[] = {
      {u"", u"", std::string("\x08", 1)},  // the single Boolean "NotEmpty" = false
      {u"", u"only a description", ""},
      {u"Nom", u"", ""},
      {u"Écran €", u"ligne 1\r\nligne 2", ""},
  };
  for (const Case& c : cases) {
    TBaseNomDescription a;
    a.SetNomDescr(c.nom, c.description);
    const RawByteString stored = a.SaveToString();
    // Only the empty pair has its exact bytes compared; the other rows are checked by reading them
    // back.
    if (!c.bytes.empty()) {
      EXPECT_EQ(std::string(stored), c.bytes);
    }
    TBaseNomDescription b;
    // Filled beforehand so that a load which skipped an empty string would leave "old" behind and
    // fail the comparison.
    b.SetNomDescr(u"old", u"old");
    b.LoadFromString(stored);
    EXPECT_EQ(b.Nom(), c.nom);
    EXPECT_EQ(b.Description(), c.description);
    EXPECT_EQ(b.Changes(), 0);
  }
  // A pair with only a description keeps both strings: reading back as the empty form would fail.
  TBaseNomDescription d;
  d.SetDescription(u"x");
  // The empty form is a single byte, so anything longer shows that the strings were stored.
  EXPECT_GT(d.SaveToString().size(), 1u);
}

TEST(NomDescription, ChangesRecordOnlyRealChanges) {
  TBaseNomDescription a;
  a.SetNom(u"");
  EXPECT_EQ(a.Changes(), 0);
  a.SetNom(u"A");
  EXPECT_EQ(a.Changes(), ndcNom);
  // Clearing the flags first shows that setting "A" over "A" adds nothing: only the description's
  // bit appears next.
  a.SetChanges(0);
  a.SetNom(u"A");
  a.SetDescription(u"d");
  EXPECT_EQ(a.Changes(), ndcDescription);
  a.SetNom(u"a");  // case-sensitive
  EXPECT_EQ(a.Changes(), ndcNom | ndcDescription);

  TNomDescription copy;
  copy.Assign(&a);
  EXPECT_EQ(copy.Nom(), u"a");
  EXPECT_EQ(copy.Description(), u"d");
  // A null source empties both strings, whereas an object of an unrelated class raises an
  // assertion.
  copy.Assign(nullptr);
  EXPECT_TRUE(copy.Nom().empty() && copy.Description().empty());
  TStringRessourceList other;
  EXPECT_THROW(copy.Assign(&other), EAssertionFailed);

  // The published properties reach the setters.
  const TPropInfo* nom = GetPropInfo(&copy, u"Nom");
  ASSERT_NE(nom, nullptr);
  copy.SetChanges(0);
  SetStrProp(&copy, nom, u"P");
  EXPECT_EQ(copy.Nom(), u"P");
  EXPECT_EQ(copy.Changes(), ndcNom);

  TAttributeWriter w;
  copy.SaveToHierarchicalWriter(&w);
  // The description has been empty since the null Assign, and an empty string gets no attribute.
  EXPECT_EQ(w.Order, (std::vector<String>{u"Nom"}));
}

TEST(NomDescription, CutNeverSplitsASurrogatePair) {
  const String pair = u"\U0001F600";
  // 58 letters and the two code units of the pair make exactly 60, so nothing is cut.
  EXPECT_EQ(CutNomDescrText(Repeat(u'a', 58) + pair, 60), Repeat(u'a', 58) + pair);
  // 59 + 2 + 1 = 62 units. A cut at 60 would keep only the first half of the pair, so the whole
  // pair goes and 59 letters remain.
  EXPECT_EQ(CutNomDescrText(Repeat(u'a', 59) + pair + u"b", 60), Repeat(u'a', 59));
  // Here the limit falls just before the pair, so all 60 letters stay.
  EXPECT_EQ(CutNomDescrText(Repeat(u'a', 60) + pair, 60), Repeat(u'a', 60));
  EXPECT_EQ(CutNomDescrText(u"short", 60), u"short");
}

class NomDescriptionQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    FFile = FDir.File("names.sqlite");
    // A failure here leaves both pointers null, which TearDown can still delete.
    ASSERT_EQ(vt::test::RunSqlite3(FFile, "create table T (NOM varchar(60), DESCRIPTION varchar(255))"), "");
    FConnexion = new TXKRConnexion(nullptr);
    FConnexion->SetMiddleware(u"SQLite3");
    FConnexion->Params()->Add(u"DB_NAME=" + UTF8Decode(FFile));
    FConnexion->Open();
    FQuery = new TXKRQuery(nullptr);
    FQuery->SetConnexion(FConnexion);
  }
  void TearDown() override {
    // The query goes first because it was given the connection and must not outlive it.
    delete FQuery;
    delete FConnexion;
  }
  // Takes a non-const reference because WriteToParams may shorten the caller's strings. Both exits
  // unlock the query, so a test can catch the exception and insert again.
  void Insert(TNomDescription& nd) {
    FQuery->Lock();
    try {
      FQuery->SetSQLText(u"insert into T (NOM, DESCRIPTION) values (:NOM, :DESCRIPTION)");
      nd.WriteToParams(FQuery);
      FQuery->ExecSQL();
    } catch (...) {
      FQuery->UnLock();
      throw;
    }
    FQuery->UnLock();
  }
  // In SQL, joining with NULL gives NULL, so a row ending in "|" proves that an empty description
  // was stored as an empty string and not as NULL.
  std::string Rows() { return vt::test::RunSqlite3(FFile, "select NOM || '|' || DESCRIPTION from T"); }

  TTempDir FDir;
  std::string FFile;
  TXKRConnexion* FConnexion = nullptr;
  TXKRQuery* FQuery = nullptr;
};

TEST_F(NomDescriptionQuery, ColumnsRoundTripAndTheNameLosesTrailingBlanks) {
  DialogRecorder dialogs(true);
  TNomDescription nd;
  nd.SetNomDescr(u"Nom  ", u"Desc  ");
  Insert(nd);
  // Dropping the name's trailing blanks asks no question; only a text that is too long does.
  EXPECT_TRUE(gQuestions.empty());

  TNomDescription back;
  FQuery->LockOpen(u"select NOM, DESCRIPTION from T");
  back.ReadFromDataSet(FQuery);
  FQuery->CloseUnLock();
  EXPECT_EQ(back.Nom(), u"Nom");
  EXPECT_EQ(back.Description(), u"Desc  ");
  EXPECT_EQ(back.Changes(), 0);
}

TEST_F(NomDescriptionQuery, ALongNameIsCutOnlyWithConsent) {
  const String name = Repeat(u'n', 61);
  {
    DialogRecorder dialogs(true);
    TNomDescription nd;
    nd.SetNom(name);
    Insert(nd);
    // Stops the test here if no question came, since the next check reads the first element.
    ASSERT_EQ(gQuestions.size(), 1u);
    EXPECT_EQ(gQuestions[0], u"!Le nom \"" + name + u"\"\r\nest plus long que les 60 caractères autorisés et va être raccourci en :\r\n" +
                                 Repeat(u'n', 60) + u"\r\nAutorisez-vous la troncature ?");
    EXPECT_EQ(nd.Nom(), Repeat(u'n', 60));  // the caller's object is cut
    EXPECT_EQ(Rows(), std::string(60, 'n') + "|\n");
  }
  {
    // A new recorder clears the list, so the count of one below belongs to this refusal alone.
    DialogRecorder dialogs(false);
    TNomDescription nd;
    nd.SetNomDescr(name, u"d");
    try {
      Insert(nd);
      ADD_FAILURE() << "nothing raised";
    } catch (const EAssertionFailed& e) {
      EXPECT_TRUE(e.Message.starts_with(u"La Chaine " + name + u" (61 cars) ne doit pas faire plus de 60 de longueur"))
          << UTF8Encode(e.Message);
    }
    EXPECT_EQ(gQuestions.size(), 1u);
    // A refusal leaves the caller's name at its full 61 characters.
    EXPECT_EQ(nd.Nom(), name);
    EXPECT_EQ(Rows(), std::string(60, 'n') + "|\n");  // nothing more was written
  }
  {
    // The description: its own question after the name's, silent answer (no hook) yes.
    TNomDescription nd;
    nd.SetNomDescr(u"ok", Repeat(u'd', 300));
    Insert(nd);
    EXPECT_EQ(nd.Description(), Repeat(u'd', 255));
  }
}

TEST(PolymorphicNamedObject, FriendlyNamesFromTheMostDerivedClass) {
  std::unique_ptr<TNamedProbe> probe(TPolymorphicNamedObject::Create<TNamedProbe>());
  // A virtual call made inside the base constructor would not reach the override, so this result
  // needs the name to be set up once the object is complete.
  EXPECT_EQ(probe->Name(), u"Probe <1>");
  EXPECT_EQ(probe->NomDescr()->Description(), u"Probe <1>");  // FriendlyDescription follows the override
  EXPECT_EQ(probe->NomDescr()->Changes(), 0);
  // CompareName ignores case, unlike SetNom, which counts "A" to "a" as a change.
  EXPECT_EQ(probe->CompareName(u"PROBE <1>"), 0);
  EXPECT_NE(probe->CompareName(u"Probe"), 0);
  INamedObject* named = probe.get();
  EXPECT_EQ(named->GetName(), u"Probe <1>");

  // The class factory (what the filers use) initialises too.
  std::unique_ptr<TObject> built(TNamedProbe::StaticClass()->Create());
  EXPECT_EQ(static_cast<TNamedProbe*>(built.get())->Name(), u"Probe <1>");

  using TLong = TNamedObjectWithAVeryLongClassNameThatGoesOnAndOnBeyondSixtyCharacters;
  std::unique_ptr<TLong> longName(TPolymorphicNamedObject::Create<TLong>());
  // The 70-character class name is cut to 60 for the name, while the description below keeps it
  // whole.
  EXPECT_EQ(longName->Name(), longName->ClassName().substr(0, 60));
  EXPECT_EQ(longName->NomDescr()->Description(), longName->ClassName());

  TAttributeWriter w;
  probe->WriteToHierarchicalWriter(&w);
  EXPECT_EQ(w.Order, (std::vector<String>{u"Nom", u"Description", u"ClassName", u"FriendlyName", u"FriendlyDescription"}));
  EXPECT_EQ(w.Attributes[u"ClassName"], u"TNamedProbe");
}

// An object whose name cannot be set up (memory refused at each allocation) is not left behind.
TEST(PolymorphicNamedObject, CreateLeavesNoObjectWhenItsNameFails) {
  std::unique_ptr<TCountedProbe> made(TPolymorphicNamedObject::Create<TCountedProbe>());
  // The friendly name has 67 characters, so making this object also goes through the cut.
  EXPECT_EQ(made->Name().size(), 60u);
  made.reset();
  test::TSweepOptions options;
  options.Errnos = {};
  options.Allocations = true;
  const auto summary = test::SweepFailurePoints(
      [&] {
        // Frees the previous object before making the next, so that at most one is alive when the
        // count is checked.
        made.reset();
        made.reset(TPolymorphicNamedObject::Create<TCountedProbe>());
      },
      [&](const test::TSweepRun& run) {
        if (run.Error) {
          EXPECT_TRUE(run.OutOfMemory()) << run.ErrorText();
        }
        EXPECT_EQ(TCountedProbe::Alive, run.Error ? 0 : 1);
        made.reset();
      },
      options);
  // More than one failing run shows that the sweep reached several allocations and not just the
  // first.
  EXPECT_GT(summary.Raised, 1) << summary.ToString();
}

TEST(PolymorphicNamedObject, FilerVersionsAndPairCopy) {
  std::unique_ptr<TNamedProbe> a(TPolymorphicNamedObject::Create<TNamedProbe>());
  a->NomDescr()->SetNomDescr(u"N", u"D");
  std::unique_ptr<TNamedProbe> b(TPolymorphicNamedObject::Create<TNamedProbe>());
  b->LoadFromString(a->SaveToString());
  EXPECT_EQ(b->Name(), u"N");
  EXPECT_EQ(b->NomDescr()->Description(), u"D");

  // Version 0 is read too; 1 is refused by the filer's error.
  TNomDescription pair;
  pair.SetNomDescr(u"X", u"Y");
  b->SetNomDescr(&pair);
  EXPECT_EQ(b->Name(), u"X");
  b->SetNomDescr(nullptr);
  EXPECT_EQ(b->Name(), u"");

  RawByteString stored = a->SaveToString();
  ASSERT_FALSE(stored.empty());
  // The version is the first value written: the one-byte integer -1 (tag 2, byte 0xFF).
  ASSERT_EQ(stored.substr(0, 2), std::string("\x02\xFF", 2));
  // Changes only the value byte, from 0xFF (-1) to 0, and leaves the tag before it alone.
  stored[1] = 0;
  b->LoadFromString(stored);
  // The name was empty before this load, so "N" can only come from the stored bytes.
  EXPECT_EQ(b->Name(), u"N");
  stored[1] = 1;
  EXPECT_THROW(b->LoadFromString(stored), EFilerException);
}

TEST(PolymorphicNamedObject, EditAndPreview) {
  DialogRecorder dialogs(true);
  std::unique_ptr<TNamedProbe> probe(TPolymorphicNamedObject::Create<TNamedProbe>());
  THTMLAbleObject plain;
  EXPECT_FALSE(plain.Edit(false));
  EXPECT_FALSE(probe->Edit(true));
  // The message names an object by its own name when it has one, otherwise by its class.
  EXPECT_EQ(gErrors, (std::vector<String>{u"\"THTMLAbleObject\" cannot be edited, yet.", u"\"Probe <1>\" cannot be edited, yet."}));
  EXPECT_EQ(plain.GetAsHTML(nullptr), u"");
  EXPECT_FALSE(plain.ExecuteHTMLAction(u"x"));

  probe->NomDescr()->SetDescription(u"a\rb");
  // The name is escaped, and the lone carriage return becomes a line break just as the separator
  // between name and description does.
  EXPECT_EQ(probe->GetAsHTML(nullptr), u"Probe &lt;1&gt;<br>a<br>b");

  EXPECT_FALSE(probe->DisplayAsHTML(u""));  // no preview
  SetHTMLAbleObjectPreview(&RecordPreview);
  gPreviewCalls = 0;
  EXPECT_TRUE(probe->DisplayAsHTML(u""));
  // An empty caption is replaced by the default "Rapport"; a given one is passed on unchanged.
  EXPECT_EQ(gPreviewCaption, u"Rapport");
  // Searches instead of comparing, because the preview may receive more than the object's own
  // fragment.
  EXPECT_NE(gPreviewHTML.find(u"Probe &lt;1&gt;<br>a<br>b"), String::npos);
  EXPECT_TRUE(probe->DisplayAsHTML(u"Fiche"));
  EXPECT_EQ(gPreviewCaption, u"Fiche");
  EXPECT_EQ(gPreviewCalls, 2);
  // The preview is a global setting and would otherwise stay in force for later tests.
  SetHTMLAbleObjectPreview(nullptr);
}

TEST(PolymorphicNamedObject, ClassesAreRegisteredByName) {
  for (const char16_t* name : {u"TBaseNomDescription", u"TNomDescription", u"TPolymorphicNamedObject", u"THTMLAbleObject"})
    EXPECT_NE(GetClass(name), nullptr) << UTF8Encode(String(name));
}
