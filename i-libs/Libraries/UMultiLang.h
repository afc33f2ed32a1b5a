// UMultiLang: the translation layer. Every user-visible text of the system passes through it
// before it is shown: captions and hints of the components, messages of the dialogs, formatted
// messages and dates.
//
// The system's own texts are French (language id 1036, "fr-FR", the reference language); a thread
// whose language id is 0 shows them unchanged. For another language a text is looked up in a
// translation dictionary (`TLanguageDictionary`): a file beside the executable named after it,
// holding the translations from one reference language into one target language for one kind of
// text (".LAND", ".CLAND", ".ILAND"). Dictionaries are opened on first use, kept in a shared cache
// for the rest of the process, collect every text they cannot translate yet, and are written back
// with those new entries by the module's shut-down. A thread may instead send its application
// texts to an online translation service (an HTTP POST of the text; the reply body is the
// translation). A text that begins with "!" is never translated: the "!" is removed.
//
// Language ids are Windows language ids; they map to IETF tags through a fixed table of this unit
// (LangIDToIETF, IETFToLangID).
//
// Linux decisions (made once, here):
// - When the executable's folder is not writable, dictionaries live in the per-user temporary
//   folder (UFileUtils' GetTempDirectory: private, owner checked), never in a shared /tmp; a
//   dictionary that cannot be written leaves its copy there too.
// - No program on Linux loads these units for designing forms, so the "inside the development
//   environment" mode is never detected; tests switch it on with OverrideMultiLangModes.
// - The thread locale is the process's LC_MESSAGES locale (LC_ALL, LC_MESSAGES, then LANG).
//
// Threads: every entry point may be called from any thread; each thread has its own language id
// and online address. The dictionary cache, each dictionary, the online cache, the language format
// settings and the component registry have a lock of their own; none is held while another is
// taken.
#pragma once

#include <memory>
#include <mutex>

#include "Libraries/Strings.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Types.h"

namespace vt {

class TComponent;

// The errors of the dictionaries.
VT_EXCEPTION(EMultiLang, Exception);

// The kind of text a dictionary holds, which also gives its file extension.
enum TDictionaryType : uint8_t {
  dtApplication = 0,    // ".LAND": TranslateAppText, TranslatedFormatApp, components that name it
  dtConfiguration = 1,  // ".CLAND": TranslateConfigText, components that name it
  dtImport = 2,         // ".ILAND": components that name it
};

// The per-component translation setting: whether its texts are translated, and with which kind
// of dictionary.
struct TMultiLangRecord {
  bool Active = false;
  TDictionaryType DicType = dtApplication;
};

// The language of the system's own texts: French.
constexpr int32_t ReferenceLangID = 1036;

// ---- Dictionaries

// A translation dictionary as its users see it. Reference-counted (std::shared_ptr): the last
// reference to go frees it, and a changed dictionary then writes itself back. Translate and Exists
// may be called from any thread; MergeWith takes no lock (see TLanguageDictionary::MergeFiles).
class ILanguageDictionary {
 public:
  virtual ~ILanguageDictionary() = default;
  virtual int32_t GetReferenceLangID() const = 0;
  virtual String GetReferenceLangIETF() const = 0;
  virtual int32_t GetLangID() const = 0;
  virtual String GetLangIETF() const = 0;
  virtual TDictionaryType GetDictionaryType() const = 0;
  virtual String GetETag() const = 0;
  // True when the dictionary translates fromLangID into toLangID for texts of dicType.
  virtual bool Matches(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) const = 0;
  // The translation of str; str itself when there is none (the dictionary then collects it).
  virtual String Translate(const String& str) = 0;
  // Whether the dictionary holds an entry for str.
  virtual bool Exists(const String& str) = 0;
  // Merges the entries of dic, which must be a TLanguageDictionary.
  virtual void MergeWith(ILanguageDictionary* dic) = 0;
};

using ILanguageDictionaryRef = std::shared_ptr<ILanguageDictionary>;

// The dictionary of one reference language, one target language and one kind of text. Its entries
// are the lines key=value of a sorted, case-sensitive list: the key is the reference text in its
// normalised form (NormalizeToDictionary), the value the translation as stored; a text without a
// translation yet is collected as key=key.
//
// File layout (what SaveFile writes, byte for byte): the UTF-8 byte-order mark EF BB BF, then
// "u" + the target id in 4 upper-case hexadecimal digits + CR LF when the reference is "fr-FR",
// else "U " + reference tag + " " + target tag + CR LF; then every entry in list order, UTF-8,
// followed by CR LF. OpenFile also reads the older headers '$' and '0' (and 'u' with id 0, whose id
// then comes from the file name).
class TLanguageDictionary : public TObject, public ILanguageDictionary {
  VT_CLASS(TLanguageDictionary, TObject)
 public:
  // From one language into another; the file is GetDictionaryFolder's base name + "-" + the
  // target id in 4 hexadecimal digits + the extension when the reference is "fr-FR", else the base
  // name + "_" + reference tag + "_" + target tag + the extension. A type beyond dtImport raises
  // EMultiLang "The file is not a translation file.". The file is not read.
  TLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType);
  // The same from French (1036).
  TLanguageDictionary(int32_t toLangID, TDictionaryType dicType);
  // A dictionary for a given file; the type comes from its extension (".land", ".cland", ".iland"
  // in any case), any other raises EMultiLang "The file is not a translation file.". The file is
  // not read.
  explicit TLanguageDictionary(const String& aFileName);
  // Writes a changed dictionary back (SaveFile, not forced); a failure is logged, never raised.
  ~TLanguageDictionary() override;
  TLanguageDictionary(const TLanguageDictionary&) = delete;
  TLanguageDictionary& operator=(const TLanguageDictionary&) = delete;

  // Reads the file when it exists (a missing file leaves the dictionary empty). Raises EMultiLang
  // "Invalid file format" for a byte-order mark followed by fewer than 6 bytes, the file errors of
  // the streams for a file that cannot be read, and fails an assertion for an unknown header.
  void OpenFile();
  // Writes the file anew when entries were added since it was read or written and the dictionary
  // is not read-only, or always with forceSave. When the file cannot be written, the same content
  // goes to the per-user temporary folder under the file's own name and EMultiLang is raised with
  // a message naming both paths (an error writing that copy is raised as it is).
  void SaveFile(bool forceSave);
  // Merges name=value lines: each name and value is normalised; the entry of that key gets the
  // value, or is added; an empty value removes the entry. Takes no lock: no other thread may use
  // the dictionary meanwhile. Does not mark the dictionary changed.
  void MergeFiles(TStrings* list);
  void MergeWith(ILanguageDictionary* dic) override;

  // The key form of a reference text: CR LF (and any other line break) as "^%", a space before
  // '!' or '?' dropped, '=' as U+00AF. attribMask is neither read nor written.
  static String NormalizeToDictionary(const String& str, String& attribMask);
  static String NormalizeToDictionary(const String& str);
  // The shown form of a stored value: "^%" as CR LF, U+00AF as '=', and French spacing: a
  // no-break space (U+00A0) before ':', '!' and '?' where the mark stands after a word at the end
  // of the text or before a blank, or after a space. attribMask is not read.
  static String SpecializeFromDictionary(const String& dicStr, const String& attribMask);

  String Translate(const String& str) override;
  bool Exists(const String& str) override;
  bool Matches(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType) const override;

  int32_t GetReferenceLangID() const override { return FReferenceLangID; }
  String GetReferenceLangIETF() const override { return FReferenceLangIETF; }
  int32_t GetLangID() const override { return FLangID; }
  String GetLangIETF() const override { return FLangIETF; }
  TDictionaryType GetDictionaryType() const override { return FDictionaryType; }
  String GetETag() const override;

  // Read-only: missing texts are not collected and the file is written only when forced.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value) { FReadOnly = value; }
  const String& ReferenceLangIETF() const { return FReferenceLangIETF; }
  int32_t ReferenceLangID() const { return FReferenceLangID; }
  int32_t LangID() const { return FLangID; }
  // Sets the target id and, from it, the target tag.
  void SetLangID(int32_t value);
  const String& LangIETF() const { return FLangIETF; }
  // Sets the target tag through its id (IETFToLangID, then SetLangID).
  void SetLangIETF(const String& value);
  TDictionaryType DictionaryType() const { return FDictionaryType; }
  const String& FileName() const { return FFileName; }
  void SetFileName(const String& value) { FFileName = value; }
  // The entries. Not guarded: for the dictionary's owner while no other thread translates.
  TXStringList* Data() const { return FData.get(); }
  String ETag() const { return GetETag(); }
  void SetETag(const String& value);
  // Entries were added since the file was read or written.
  bool Changed() const;

 private:
  void RefreshETag();  // FListCS held, or the object not yet shared
  RawByteString FileContent() const;

  bool FChanged = false;
  bool FReadOnly = false;
  String FReferenceLangIETF;
  int32_t FReferenceLangID = 0;
  int32_t FLangID = 0;
  String FLangIETF;
  String FFileName;
  std::unique_ptr<TXStringList> FData;
  mutable std::mutex FListCS;  // guards FData, FChanged and FETag during Translate and Exists
  TDictionaryType FDictionaryType = dtApplication;
  String FETag;
};

// The folder of the dictionary files, with a trailing '/': the executable's folder when a file can
// be created in it, else the per-user temporary folder. Computed on first use and kept.
String GetDictionaryFolder();
// Replaces the folder for the rest of the process (tests and tools); an empty text computes it
// again at the next use.
void SetDictionaryFolder(const String& folder);
// The cached dictionary from fromLangID into toLangID for dicType (0 stands for 1036), created and
// read on first use. Errors reading its file propagate, and the cache then keeps nothing.
ILanguageDictionaryRef GetLanguageDictionary(int32_t fromLangID, int32_t toLangID, TDictionaryType dicType);
// Writes back every changed cached dictionary and releases the cache; a dictionary that cannot be
// written is logged and the others are still written. Never raises. The core library's shut-down
// runs it before the process error log stops (so the failures reach the log), and this module's
// shut-down once more for dictionaries opened after that.
void ClearDictionaryCache();
// Whether cached dictionaries collect missing texts (true): each receives the negation as ReadOnly.
bool UpdateDictionaries();

// ---- Modes and the thread's language

// False only inside the development environment: texts are then shown bracketed and padded.
bool MultiLangActive();
// True when a file named after the executable with the extension ".multilangdebug" exists beside
// it at start-up: every text is then shown as "[#" text "#]".
bool MultiLangDebugMarkers();
// Sets both modes (tests).
void OverrideMultiLangModes(bool active, bool debugMarkers);

// The process-wide language of the application, 1036 at start (the standard dialogs and the
// spell-checker lookup read it).
int32_t AppLanguageID();
void SetAppLanguageID(int32_t langID);

// The calling thread's language id (0 at each thread's start: French source texts).
int32_t GetThreadLangID();
void SetThreadLangID(int32_t langID);
// The calling thread's online translation address (at most 255 UTF-16 units are kept); empty
// (the default) means no online translation.
void SetThreadTranslationURL(const String& url);
String GetThreadTranslationURL();
bool ThreadHasTranslationURL();
// The language part (low 16 bits) of the thread locale's id; 0 when the table does not know it.
int32_t GetThreadLocaleLangID();

// ---- Translation

// The text in language langID, first matching rule: an empty text stays empty; debug markers give
// "[#" text "#]"; outside the development environment a leading "!" is removed (nothing else
// done), an application text of a thread with an online address is translated online, a text
// tagged with its language ("en-US!Close") is translated from that language, a text is looked up in
// the dictionary from French into langID unless langID is 0 or 1036; inside it, "!" texts stay as
// they are and others come back as "[" text + half its length in spaces + "]". Never raises for a
// missing translation.
String TranslateText(int32_t langID, const String& text, TDictionaryType dicType);
// TranslateText in the calling thread's language (empty for an empty text).
String TranslateForThread(const String& text, TDictionaryType dicType);
String TranslateAppText(const String& text);
String TranslateConfigText(const String& text);
// TranslateForThread with the record's dictionary when the record is active, else the text.
String TranslateMultiLangText(const String& text, const TMultiLangRecord& rec);
// Whether the dictionary from French into the thread's language holds the text.
bool TranslationExists(const String& text, TDictionaryType dicType);
// The online translation of the text from the thread's address; failures come back as text
// ("0:" + message, or status + ":" + body). Replies are cached by text for 3 seconds (10 after a
// failure).
String TranslateOnline(const String& text);
// Format of the translated format string. A translation whose placeholders do not match the
// source is replaced by "TRNERR:" + the source format; a format beginning with "!" is not
// translated. Format's own errors propagate.
String TranslatedFormat(const String& format, TVarRecs args, TDictionaryType dicType);
String TranslatedFormatApp(const String& format, TVarRecs args);
// Fills the list with the translated ';'-separated names, exactly count of them ("???" pads).
void LoadTranslatedNames(TXStringList* list, const String& names, int count);

// ---- Dates and conventions of the thread's language

// The conventions of the calling thread's language, built from translatable French defaults on
// the process's own settings (separators "/", ":", ";", " ", ".", euro before the amount).
TFormatSettings BuildLanguageFormatSettings();
// The same from the process-wide record kept for the last language asked for (rebuilt when the
// language differs, and on every call from a thread with an online address).
void GetLanguageFormatSettings(TFormatSettings& settings);
// The date-time in the format (empty: "c") with the thread language's conventions, or with the
// process's own when the setting LegacyInternalFormatSettings of section MultiLang is true; at
// most 256 UTF-16 units.
String FormatDateTimeForLanguage(const String& format, TDateTime dateTime);
// As FormatDateTimeForLanguage with the translated format; a format beginning with "!" is the
// rest formatted with the process's settings. A value above 10,000,000 is a Unix time in seconds.
String TranslatedFormatDateTime(const String& format, TDateTime dateTime);
// Appends the date-time in the format (the date-format language of FormatDateTime) to result.
void AppendDateTimeFormat(String& result, StringView format, TDateTime dateTime, const TFormatSettings& settings);

// ---- Language ids and names

// The IETF tag of a language id (0 is taken as 1036); "???" when the table does not know it.
String LangIDToIETF(int32_t langID);
// The id of a tag: "en-US", "en-us" → 1033, "en-GB", "en-gb" → 2057, any other through the table
// without regard to case; -1 when no id matches.
int32_t IETFToLangID(const String& tag);
// The language's name in the user's display language ("French (France)"), at most 255 units;
// empty for an id the table does not know.
String LangIDToLanguageName(int32_t langID);

// ---- Registry of translatable components

// Called by the constructors and destructors of translatable components; nothing happens before
// the module's start-up or after its shut-down.
void RegisterMultiLangComponent(TComponent* component);
void UnregisterMultiLangComponent(TComponent* component);
// The number of registered components.
int MultiLangComponentCount();

// Module start-up (locks, registry, modes, main-thread language 0, the date display hooks) and
// shut-down (online cache dropped, dictionaries written back, registry freed).
void InitUMultiLang();
void FiniUMultiLang();

}  // namespace vt
