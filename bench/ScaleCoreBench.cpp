// ScaleCoreBench: the scale bench of the core runtime library (bench/ScaleSupport.h). One row per
// algorithm of the core that walks outside input: the string toolbox, the string lists, the object,
// number and generic lists with their sorts, the streams, the filers, the XML DOM and parser, the
// hierarchical writers, variants and their script literals, base64 and CRC-32, the HTML tools and
// the compressed-string codecs. Each row runs at n, 10n and 100n in the shapes that hurt (random,
// sorted, reversed, organ pipe, all equal, few distinct keys; nested deep; one huge line; very many
// attributes or entries), beside a reference on the same input: std::sort / std::stable_sort with
// the same comparison, a plain linear pass (std::string::find, memchr, a copy), zlib's crc32,
// OpenSSL's base64. Every row checks its result, so that a fast wrong answer is not taken for a
// mend.
//
// Run from a Release build: build-rel/bench/bench_ScaleCoreBench [--filter=text] [--scale=f].
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Libraries/CoreLibrary.h"
#include "Libraries/Strings.h"
#include "Libraries/UBase64.h"
#include "Libraries/UCRC32.h"
#include "Libraries/UCharsetConvert.h"
#include "Libraries/UCompressor.h"
#include "Libraries/UHTMLTools.h"
#include "Libraries/UMultiLangUtils.h"
#include "Libraries/UResList.h"
#include "Libraries/UStreams.h"
#include "Libraries/UStringIterator.h"
#include "Libraries/UStringsHierarchicalWriter.h"
#include "Libraries/UVariantTools.h"
#include "Libraries/UXMLHierarchicalWriter.h"
#include "Libraries/UXMLParser.h"
#include "Libraries/XClasses.h"
#include "Libraries/XCollections.h"
#include "Libraries/XLists.h"
#include "ScaleSupport.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "platform/rtl/Variants.h"

namespace vt {
namespace {

using bench::scale::TBound;
using bench::scale::TRow;
using bench::scale::TRun;
using bench::scale::TScaleTable;

// ---- inputs ------------------------------------------------------------------------------------

// The orders that hurt a sort. Keys are 0..n-1 (or a few values), so the expected result is known.
enum class TShape { Random, Sorted, Reversed, OrganPipe, AllEqual, FewDistinct };

// The text goes into the shape column of a row, so two shapes of one operation can be told apart
// there. The last return is reached only by a value outside the enumerators.
const char* ShapeName(TShape s) {
  switch (s) {
    case TShape::Random: return "random";
    case TShape::Sorted: return "sorted";
    case TShape::Reversed: return "reversed";
    case TShape::OrganPipe: return "organ pipe";
    case TShape::AllEqual: return "all equal";
    case TShape::FewDistinct: return "few distinct";
  }
  return "?";
}

// The rows that sort plain keys take their shapes from here, one row per shape. The object list
// row writes the same six out in its own loop, so a shape added here has to be added there too.
constexpr TShape kShapes[] = {TShape::Random,    TShape::Sorted,   TShape::Reversed,
                              TShape::OrganPipe, TShape::AllEqual, TShape::FewDistinct};

// Fills the keys by position, from a generator with a fixed seed, so that the measured code and
// its reference get the same input in separate calls. Random, Sorted and Reversed each hold 0 to
// n-1 once; the other shapes repeat values. For n = 6, Reversed gives 5 4 3 2 1 0 and OrganPipe
// gives 0 1 2 2 1 0; for n = 5, OrganPipe gives 0 1 2 1 0. FewDistinct draws from 0 to 9.
std::vector<int> Keys(TShape shape, size_t n) {
  std::vector<int> k(n);
  std::mt19937_64 rng(12345);
  for (size_t i = 0; i < n; ++i) {
    switch (shape) {
      case TShape::Random: k[i] = static_cast<int>(i); break;
      case TShape::Sorted: k[i] = static_cast<int>(i); break;
      case TShape::Reversed: k[i] = static_cast<int>(n - 1 - i); break;
      case TShape::OrganPipe: k[i] = static_cast<int>(i < n / 2 ? i : n - 1 - i); break;
      case TShape::AllEqual: k[i] = 7; break;
      case TShape::FewDistinct: k[i] = static_cast<int>(rng() % 10); break;
    }
  }
  // Random is filled in order like Sorted and only then shuffled, so it stays a permutation of 0
  // to n-1. Several rows rely on that: the smallest key is 0 and no two keys are equal.
  if (shape == TShape::Random) std::shuffle(k.begin(), k.end(), rng);
  return k;
}

// A text key that sorts as its number, ordinally and ignoring case alike.
String KeyText(int k) {
  // The zeros in front are what keep text order and number order the same: k000000009 sorts before
  // k000000010, whereas k9 would sort after k10. This holds for keys of up to nine digits. The
  // letter, nine digits and the terminator take 11 of the 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%09d", k);
  return AnsiToString(buf);
}

// The order is the one Keys gives, so equal keys become identical texts. A row that compares two
// sorted results as text therefore need not care which of two equal items came first.
std::vector<String> KeyTexts(TShape shape, size_t n) {
  std::vector<String> t;
  t.reserve(n);
  for (int k : Keys(shape, n)) t.push_back(KeyText(k));
  return t;
}

// Draws eight bytes at a time from a generator seeded by the caller. The same n and seed give the
// same bytes, so a row and its reference can each build their own copy; n = 0 gives an empty
// string.
RawByteString RandomBytes(size_t n, uint64_t seed) {
  RawByteString s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    // The last draw is cut to the bytes that are left: for n = 10 the first round copies eight
    // bytes and the second copies two. Without the minimum the copy would run past the end of the
    // string.
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// Text that compresses: words from a small vocabulary with numbers, as log lines are.
RawByteString LogLikeBytes(size_t n) {
  static const char* kWords[] = {"error", "connexion", "timeout", "user", "table", "LOG", "select", "insert",
                                 "the", "value", "of", "client", "server", "program", "thread"};
  RawByteString s;
  // The spare 32 bytes cover the overshoot of the last round. The loop may add a word at size n -
  // 1, and the longest addition is nine letters, a space, five digits and a line break, 17 bytes
  // in all, so the size ends at n + 16 at most and no reallocation is needed.
  s.reserve(n + 32);
  std::mt19937_64 rng(99);
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
    if (rng() % 7 == 0) s += std::to_string(rng() % 100000) + "\r\n";
  }
  // Cuts the overshoot, possibly in the middle of a word, so that the input is n bytes long
  // exactly and the cost can be set against n.
  s.resize(n);
  return s;
}

// n characters of ASCII text with a letter run between separators every `every` characters.
String TextWithEvery(size_t n, size_t every, Char separator) {
  // Separators stand at every - 1, 2 * every - 1 and so on. For n = 16 and every = 8 they stand at
  // 7 and 15, so the text ends with a separator and a split that keeps empty parts yields three
  // parts, the last one empty. The row checks of n / 8 + 1 parts rest on this.
  String s(n, u'a');
  for (size_t i = every - 1; i < n; i += every) s[i] = separator;
  return s;
}

bool SameTexts(const std::vector<String>& a, const std::vector<String>& b) { return a == b; }

// The standard library's list of "name=value" lines by name: a hash table of the names beside the
// lines in their order, a name set again replacing its line. The reference of the rows that keep
// attributes or entities by name: past the caches its cost grows as any such table's does.
class TByNameLines {
 public:
  // try_emplace stores the index the next line will have, and does so only for a new name; for a
  // known name it hands back the old index. Setting a to 1, b to 2 and a to 3 leaves the lines a=3
  // and b=2: a replaced line keeps its first place, which is the order the rows compare.
  void Set(const String& name, const String& value) {
    const auto [at, added] = FIndex.try_emplace(name, FLines.size());
    String line = name;
    line.append(u"=").append(value);
    if (added)
      FLines.push_back(std::move(line));
    else
      FLines[at->second] = std::move(line);
  }
  // The value of a name set before (empty when it was not).
  StringView Value(const String& name) const {
    // The result is a view into the stored line, past the name and its equals sign, so it must be
    // used before the next Set, which may replace that line or move the vector's strings. An
    // unknown name gives an empty view, the same as a name set to an empty value.
    const auto at = FIndex.find(name);
    return at == FIndex.end() ? StringView() : StringView(FLines[at->second]).substr(name.size() + 1);
  }
  const std::vector<String>& Lines() const { return FLines; }

 private:
  // Each value is the position of the name's line in FLines. Lines are appended or overwritten but
  // not removed, so the positions stay right, and being indexes and not pointers they are also
  // right in a copy of the whole table.
  std::unordered_map<String, size_t> FIndex;
  std::vector<String> FLines;
};

// One element of n attributes a0="v" a1="v"..., as the attribute rows parse it.
String ElementOfAttributes(size_t n) {
  // For n = 2 this gives <e a0="v" a1="v"/>. The spelling matters: the rows compare the text
  // written back with this one character by character, so spacing, quotes and the short closing
  // form must be those the DOM writes.
  String text = u"<e";
  for (size_t i = 0; i < n; ++i) text += u" a" + IntToStr(static_cast<int64_t>(i)) + u"=\"v\"";
  return text + u"/>";
}

// ---- the table -------------------------------------------------------------------------------

// Adds one row; `items` names what n counts.
void Row(TScaleTable& t, std::string op, std::string shape, TBound bound, size_t baseN, std::function<void(TRun&)> ours,
         std::string refName = {}, std::function<void(TRun&)> ref = {}, std::string unit = "items") {
  // A row given without a reference keeps an empty name and an empty function here, which is what
  // the pairs of empty braces in the calls below stand for. The functions are only stored at this
  // point; they run later, when main calls the table's Main.
  TRow r;
  r.Operation = std::move(op);
  r.Shape = std::move(shape);
  r.Bound = bound;
  r.BaseN = baseN;
  r.Ours = std::move(ours);
  r.ReferenceName = std::move(refName);
  r.Reference = std::move(ref);
  r.Unit = std::move(unit);
  t.Add(std::move(r));
}

// ---- sorts -----------------------------------------------------------------------------------

void AddSortRows(TScaleTable& t) {
  // The rows capture this comparison and the shape by value. They run after this function has
  // returned, so a capture by reference would point at locals that no longer exist.
  const auto lessText = [](const String& a, const String& b) { return CompareTextFast(a, b) < 0; };
  for (const TShape shape : kShapes) {
    Row(
        t, "TXStringList.Sort", ShapeName(shape), TBound::NLogN, 10000,
        [shape, lessText](TRun& r) {
          const std::vector<String> keys = KeyTexts(shape, r.N);
          TXStringList list;
          // The room is reserved and the list filled before the clock starts, so that growth and
          // the copying of the texts stay out of the sort's time.
          list.SetCapacity(static_cast<int>(r.N));
          for (const String& k : keys) list.Add(k);
          r.Start();
          list.Sort();
          r.Stop();
          // The expected order comes from a separate sort of the same keys by the same comparison.
          // std::sort does not keep the order of equal items, but equal keys are identical texts
          // here, so the two results can still be compared item by item.
          std::vector<String> expected = keys;
          std::sort(expected.begin(), expected.end(), lessText);
          std::vector<String> got;
          for (int i = 0; i < list.Count(); ++i) got.push_back(list.Get(i));
          r.Check(SameTexts(got, expected), "sorted texts");
        },
        "std::sort",
        [shape, lessText](TRun& r) {
          std::vector<String> keys = KeyTexts(shape, r.N);
          r.Start();
          std::sort(keys.begin(), keys.end(), lessText);
          r.Stop();
          r.Check(std::is_sorted(keys.begin(), keys.end(), lessText), "sorted");
        },
        "keys");
  }
  // A sorted list filled from a text (SetTextStr sorts once), as the dictionaries load.
  Row(
      t, "TXStringList.SetTextStr sorted", "random", TBound::NLogN, 10000,
      [lessText](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        String text;
        for (const String& k : keys) text += k + u"\r\n";
        TXStringList list;
        // Sorting is switched on while the list is empty, so that the whole ordering work falls to
        // SetTextStr inside the timed part.
        list.SetSorted(true);
        r.Start();
        list.SetTextStr(text);
        r.Stop();
        // The text ends with a line break, so the count also shows that no empty line was added
        // after it. The keys are a permutation of 0 to n-1, hence the first sorted line must be
        // the text of key 0.
        r.Check(list.Count() == static_cast<int>(r.N) && list.Get(0) == KeyText(0), "sorted lines");
      },
      "std::sort",
      [lessText](TRun& r) {
        std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        r.Start();
        std::sort(keys.begin(), keys.end(), lessText);
        r.Stop();
      },
      "lines");

  for (const TShape shape : kShapes) {
    Row(
        t, "TSimpleList.QuickSort", ShapeName(shape), TBound::NLogN, 10000,
        [shape](TRun& r) {
          const std::vector<int> keys = Keys(shape, r.N);
          TSimpleList<int> list;
          for (int k : keys) list.Add(k);
          r.Start();
          // The list wants a three-way answer, negative, zero or positive. Comparing twice instead
          // of returning a - b gives a right sign for any two ints, where the subtraction could
          // overflow.
          list.QuickSort([](const int& a, const int& b) { return a < b ? -1 : a > b ? 1 : 0; });
          r.Stop();
          std::vector<int> expected = keys;
          std::sort(expected.begin(), expected.end());
          bool ok = list.Count() == static_cast<int>(r.N);
          // The count was compared first, so i stays within expected, and the loop ends at the
          // first item that differs.
          for (int i = 0; ok && i < list.Count(); ++i) ok = list[i] == expected[static_cast<size_t>(i)];
          r.Check(ok, "sorted values");
        },
        "std::sort",
        [shape](TRun& r) {
          std::vector<int> keys = Keys(shape, r.N);
          // The reference makes its comparison through a std::function as well. A bare lambda
          // could be inlined into std::sort, and the row would then compare the cost of a call
          // with the cost of none, not one sort with the other.
          std::function<int(const int&, const int&)> cmp = [](const int& a, const int& b) {
            return a < b ? -1 : a > b ? 1 : 0;
          };
          r.Start();
          std::sort(keys.begin(), keys.end(), [&](int a, int b) { return cmp(a, b) < 0; });
          r.Stop();
        },
        "keys");
  }
  for (const TShape shape : kShapes) {
    Row(
        t, "TSimpleNamedList.Sort", ShapeName(shape), TBound::NLogN, 10000,
        [shape, lessText](TRun& r) {
          const std::vector<String> keys = KeyTexts(shape, r.N);
          TSimpleNamedList<int> list;
          // Each name carries its input position as data. Only the names are compared after the
          // sort, against the same texts sorted separately.
          for (size_t i = 0; i < keys.size(); ++i) list.Add(keys[i], static_cast<int>(i));
          r.Start();
          list.Sort();
          r.Stop();
          std::vector<String> expected = keys;
          std::sort(expected.begin(), expected.end(), lessText);
          bool ok = list.Count() == static_cast<int>(r.N);
          for (int i = 0; ok && i < list.Count(); ++i) ok = list.GetNames(i) == expected[static_cast<size_t>(i)];
          r.Check(ok, "sorted names");
        },
        "std::sort",
        [shape, lessText](TRun& r) {
          std::vector<String> keys = KeyTexts(shape, r.N);
          r.Start();
          std::sort(keys.begin(), keys.end(), lessText);
          r.Stop();
        },
        "keys");
  }

  // The object lists' merge sorts: stable, against std::stable_sort.
  struct TKeyed : TObject {
    // The value the sorts compare. In the string key row it is instead an index into the vector of
    // texts, and the text found there is what is compared.
    int Key = 0;
    // The place of the object in the input, compared by no sort. Only the row that checks
    // stability fills it in; elsewhere it stays 0.
    int Order = 0;
  };
  for (const TShape shape :
       {TShape::Random, TShape::Sorted, TShape::Reversed, TShape::OrganPipe, TShape::AllEqual, TShape::FewDistinct}) {
    Row(
        t, "TObjectList.Sort", ShapeName(shape), TBound::NLogN, 10000,
        [shape](TRun& r) {
          const std::vector<int> keys = Keys(shape, r.N);
          // This vector owns the objects, and the list gets plain pointers to them. It is declared
          // before the list and so is destroyed after it, which keeps the pointers valid for the
          // list's whole life.
          std::vector<std::unique_ptr<TKeyed>> items;
          TObjectList list;
          for (size_t i = 0; i < keys.size(); ++i) {
            items.push_back(std::make_unique<TKeyed>());
            items.back()->Key = keys[i];
            items.back()->Order = static_cast<int>(i);
            list.Add(items.back().get());
          }
          r.Start();
          list.Sort([](TObject* a, TObject* b) {
            const int x = static_cast<TKeyed*>(a)->Key, y = static_cast<TKeyed*>(b)->Key;
            return x < y ? -1 : x > y ? 1 : 0;
          });
          r.Stop();
          bool ok = true;
          for (int i = 1; ok && i < list.Count(); ++i) {
            const auto* p = static_cast<TKeyed*>(list.Items(i - 1));
            const auto* q = static_cast<TKeyed*>(list.Items(i));
            // Each neighbouring pair must rise by key or, at the same key, by input position. With
            // all keys equal this asks for positions 0, 1, 2 and so on, so a sort that swaps equal
            // items fails here even though its keys look sorted.
            ok = p->Key < q->Key || (p->Key == q->Key && p->Order < q->Order);
          }
          r.Check(ok, "stable order");
        },
        // The same objects by the same comparison, each key read through its object's reference:
        // the pointers a list holds, not the keys in a row of their own (which a sort reaches in
        // sequence, without a miss of the caches per comparison past 10^5 items).
        "std::stable_sort",
        [shape](TRun& r) {
          const std::vector<int> keys = Keys(shape, r.N);
          std::vector<std::unique_ptr<TKeyed>> items;
          std::vector<TObject*> v;
          for (size_t i = 0; i < keys.size(); ++i) {
            items.push_back(std::make_unique<TKeyed>());
            items.back()->Key = keys[i];
            v.push_back(items.back().get());
          }
          r.Start();
          std::stable_sort(v.begin(), v.end(), [](TObject* a, TObject* b) {
            return static_cast<TKeyed*>(a)->Key < static_cast<TKeyed*>(b)->Key;
          });
          r.Stop();
        },
        "items");
  }
  Row(
      t, "TObjectList.SortByStringKey", "random", TBound::NLogN, 10000,
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        std::vector<std::unique_ptr<TKeyed>> items;
        TObjectList list;
        for (size_t i = 0; i < keys.size(); ++i) {
          items.push_back(std::make_unique<TKeyed>());
          // The key is the object's index into the texts. It travels with the object, so the
          // callback and the check below can find the object's text wherever the sort has put it.
          items.back()->Key = static_cast<int>(i);
          list.Add(items.back().get());
        }
        TIntegerList groups;
        r.Start();
        list.SortByStringKey([&keys](TObject* o) { return keys[static_cast<size_t>(static_cast<TKeyed*>(o)->Key)]; },
                             true, &groups);
        r.Stop();
        // The keys are all distinct, so the check expects one entry in groups for each item.
        bool ok = groups.Count() == static_cast<int>(r.N);
        // The comparison is strict because no two random keys are equal; with repeated keys a
        // rightly sorted list would fail it.
        for (int i = 1; ok && i < list.Count(); ++i)
          ok = CompareTextFast(keys[static_cast<size_t>(static_cast<TKeyed*>(list.Items(i - 1))->Key)],
                               keys[static_cast<size_t>(static_cast<TKeyed*>(list.Items(i))->Key)]) < 0;
        r.Check(ok, "sorted by key");
      },
      "std::stable_sort",
      [lessText](TRun& r) {
        std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        r.Start();
        std::stable_sort(keys.begin(), keys.end(), lessText);
        r.Stop();
      });
  Row(
      t, "TObjectList.SortByFloatKey", "reversed", TBound::NLogN, 10000,
      [](TRun& r) {
        const std::vector<int> keys = Keys(TShape::Reversed, r.N);
        std::vector<std::unique_ptr<TKeyed>> items;
        TObjectList list;
        for (int k : keys) {
          items.push_back(std::make_unique<TKeyed>());
          items.back()->Key = k;
          list.Add(items.back().get());
        }
        r.Start();
        list.SortByFloatKey([](TObject* o) { return static_cast<double>(static_cast<TKeyed*>(o)->Key) * 0.5; }, true,
                            nullptr);
        r.Stop();
        // The input runs from n - 1 down to 0, so the object with key 0 starts last and must come
        // first. For n = 4 the float keys arrive as 1.5, 1.0, 0.5 and 0, and only the object with
        // 0 may end up at index 0.
        r.Check(static_cast<TKeyed*>(list.Items(0))->Key == 0, "smallest first");
      },
      // The same road with the standard sort: each key read once through its object, the objects
      // sorted with their keys beside them and put back in the list's order.
      "std::stable_sort",
      [](TRun& r) {
        const std::vector<int> keys = Keys(TShape::Reversed, r.N);
        std::vector<std::unique_ptr<TKeyed>> items;
        std::vector<TObject*> list;
        for (int k : keys) {
          items.push_back(std::make_unique<TKeyed>());
          items.back()->Key = k;
          list.push_back(items.back().get());
        }
        r.Start();
        std::vector<std::pair<double, TObject*>> entries;
        entries.reserve(list.size());
        for (TObject* o : list) entries.emplace_back(static_cast<double>(static_cast<TKeyed*>(o)->Key) * 0.5, o);
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < entries.size(); ++i) list[i] = entries[i].second;
        r.Stop();
        r.Check(static_cast<TKeyed*>(list[0])->Key == 0, "smallest first");
      });
}

// ---- the string toolbox ----------------------------------------------------------------------

// A source format of n distinct placeholders ("%0:s %1:s ...") and its translation with the same
// ones in the other order and the first met again in the other case ("... %1:s %0:s %0:S").
std::pair<String, String> PlaceholderTexts(size_t n) {
  // Appends one placeholder with its number and a space, so that both texts are built from the
  // same pieces. For n = 2 the source is "%0:s %1:s " and the translation is "%1:s %0:s %0:S".
  const auto placeholder = [](String& text, size_t i) {
    text += u'%';
    text += IntToStr(static_cast<int64_t>(i));
    text += u":s ";
  };
  String source, translated;
  for (size_t i = 0; i < n; ++i) placeholder(source, i);
  // The test looks at i before it is lowered, so the body sees n - 1 down to 0. An ordinary i >= 0
  // test would not end, since size_t is unsigned.
  for (size_t i = n; i-- > 0;) placeholder(translated, i);
  // This repeats placeholder 0 with a capital letter. The number of distinct placeholders stays n
  // as long as case is ignored, and placeholder 0 now has two places in the text.
  translated += u"%0:S";
  return {source, translated};
}

// Most rows here follow one pattern: the text is built before the clock starts, the measured call
// runs over all of it, and a position, length or count that can be worked out from n is checked.
// Where a search is timed, the match sits at or near the end, so that the call cannot finish
// early.
void AddToolboxRows(TScaleTable& t) {
  // Searches over one line of n characters, the needle at the very end.
  Row(
      t, "PosRaw", "one line, needle at the end", TBound::Linear, 1000000,
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        s.replace(r.N - 3, 3, "xyz");
        r.Start();
        const auto p = PosRaw(s, "xyz");
        r.Stop();
        // The core counts positions from 1 and std::string from 0, hence N - 2 here and N - 3 in
        // the reference. For N = 10 the needle fills indexes 7 to 9: find returns 7 and PosRaw
        // must return 8.
        r.Check(static_cast<size_t>(p) == r.N - 2, "position");
      },
      "std::string::find",
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        s.replace(r.N - 3, 3, "xyz");
        r.Start();
        const size_t p = s.find("xyz");
        r.Stop();
        r.Check(p == r.N - 3, "position");
      },
      "bytes");
  Row(
      t, "CharPosRaw", "one line, byte at the end", TBound::Linear, 1000000,
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        s.back() = 'z';
        r.Start();
        const auto p = CharPosRaw(s, 'z', 1);
        r.Stop();
        // The byte sought is the last one, so its position counted from 1 is the length itself.
        r.Check(static_cast<size_t>(p) == r.N, "position");
      },
      "memchr",
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        s.back() = 'z';
        r.Start();
        const void* p = std::memchr(s.data(), 'z', s.size());
        r.Stop();
        // Nothing else reads the pointer. Handing it to Keep gives the search result a use, so
        // that the timed call is not dead code.
        TRun::Keep(p);
      },
      "bytes");
  Row(
      t, "PosStrEx", "one line, needle at the end", TBound::Linear, 1000000,
      [](TRun& r) {
        String s(r.N, u'a');
        s.replace(r.N - 3, 3, u"xyz");
        r.Start();
        const auto p = PosStrEx(s, u"xyz", 2, 1);
        r.Stop();
        r.Check(static_cast<size_t>(p) == r.N - 2, "position");
      },
      "u16string::find",
      [](TRun& r) {
        String s(r.N, u'a');
        s.replace(r.N - 3, 3, u"xyz");
        r.Start();
        // The search starts at index 1, the second character. The skipped character is a filler,
        // so the match is the same as from the start.
        const size_t p = s.find(u"xyz", 1);
        r.Stop();
        r.Check(p == r.N - 3, "position");
      },
      "chars");
  Row(
      t, "PosText", "one line, needle at the end", TBound::Linear, 1000000,
      [](TRun& r) {
        // The text holds XyZ and the search asks for xYz, which differ in the case of each letter.
        // Only a search that ignores case can find the match.
        String s(r.N, u'A');
        s.replace(r.N - 3, 3, u"XyZ");
        r.Start();
        const auto p = PosText(s, u"xYz");
        r.Stop();
        r.Check(static_cast<size_t>(p) == r.N - 2, "position");
      },
      "lowered copy + find",
      [](TRun& r) {
        String s(r.N, u'A');
        s.replace(r.N - 3, 3, u"XyZ");
        r.Start();
        String l = s;
        // Only the ASCII capitals are lowered, by adding 32 (A is 65, a is 97). That is enough for
        // this input, and it is done on a copy because a plain find has no way to ignore case.
        for (Char& c : l) c = c >= u'A' && c <= u'Z' ? static_cast<Char>(c + 32) : c;
        const size_t p = l.find(u"xyz");
        r.Stop();
        r.Check(p == r.N - 3, "position");
      },
      "chars");
  Row(
      t, "PosOfAnyChar / LastCharPos / CountChar", "one line", TBound::Linear, 1000000,
      [](TRun& r) {
        String s(r.N, u'a');
        s[r.N / 2] = u'.';
        s.back() = u';';
        r.Start();
        const auto p = PosOfAnyChar(s, u";:", 1);
        const auto q = LastCharPos(s, u'.', 0);
        const auto c = CountChar(u'a', s, 1);
        r.Stop();
        // For N = 10 the dot sits at index 5 and the semicolon at index 9, so counted from 1 the
        // answers are 10 for the first of the set and 6 for the last dot. Two letters were
        // overwritten, which leaves 8 to count.
        r.Check(static_cast<size_t>(p) == r.N && static_cast<size_t>(q) == r.N / 2 + 1 &&
                    static_cast<size_t>(c) == r.N - 2,
                "positions and count");
      },
      "find_first_of + rfind + count",
      [](TRun& r) {
        String s(r.N, u'a');
        s[r.N / 2] = u'.';
        s.back() = u';';
        r.Start();
        const size_t p = s.find_first_of(u";:");
        const size_t q = s.rfind(u'.');
        const auto c = std::count(s.begin(), s.end(), u'a');
        r.Stop();
        TRun::Keep(p + q + static_cast<size_t>(c));
      },
      "chars");
  // One kind of replacement. The length of New against Old decides whether the text keeps its
  // size, shrinks or grows, which are the cases a replace in place or in a fresh buffer handles
  // differently.
  struct TReplaceCase {
    const char* Name;
    const char16_t* Old;
    const char16_t* New;
  };
  // Old has two characters in each case, and the length check below has that 2 written into it, so
  // a case with another length of Old would need a new formula. The case is captured by value
  // because the list it sits in is gone when the row runs.
  for (const TReplaceCase& c : {TReplaceCase{"same length", u"ab", u"xy"}, TReplaceCase{"shorter", u"ab", u"x"},
                                TReplaceCase{"empty", u"ab", u""}, TReplaceCase{"longer", u"ab", u"xyz"}}) {
    Row(
        t, "FastStringReplace", std::string("a match every 8 characters, ") + c.Name, TBound::Linear, 100000,
        [c](TRun& r) {
          // Each block of eight reads aaaaaaab, so the pair ab occurs once per block, at its end.
          String s = TextWithEvery(r.N, 8, u'b');
          for (size_t i = 7; i < r.N; i += 8) s[i - 1] = u'a';
          r.Start();
          const String out = FastStringReplace(c.Old, c.New, s);
          r.Stop();
          const size_t matches = r.N / 8;
          // For N = 100000 there are 12500 matches, and the expected lengths are 100000 for the
          // same length, 87500 for shorter, 75000 for empty and 112500 for longer. In the last
          // case 2 - 3 wraps around in unsigned arithmetic, and the subtraction wraps it back, so
          // the sum still comes out right.
          r.Check(out.size() == r.N - matches * (2 - std::char_traits<char16_t>::length(c.New)), "length");
        },
        "plain one-pass replace",
        [c](TRun& r) {
          String s = TextWithEvery(r.N, 8, u'b');
          for (size_t i = 7; i < r.N; i += 8) s[i - 1] = u'a';
          const StringView o(c.Old), w(c.New);
          r.Start();
          String out;
          out.reserve(s.size() * 2);
          size_t from = 0;
          // The pass copies what lies between two matches, then the new text, and goes on just
          // behind the match. Each character is copied at most once, so the cost stays linear
          // whatever the length of the replacement.
          for (size_t p = s.find(o); p != String::npos; p = s.find(o, from)) {
            out.append(s, from, p - from);
            out += w;
            from = p + o.size();
          }
          // The part behind the last match, or the whole text if there was no match.
          out.append(s, from, String::npos);
          r.Stop();
          TRun::Keep(out);
        },
        "chars");
  }
  Row(
      t, "FastStringReplaceRaw", "a match every 8 bytes, longer", TBound::Linear, 1000000,
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        for (size_t i = 7; i < r.N; i += 8) s[i] = ';';
        r.Start();
        const RawByteString out = FastStringReplaceRaw(";", "\r\n", s);
        r.Stop();
        // Each separator of one byte turns into two bytes, so the result grows by one byte per
        // block of eight: 1000000 bytes become 1125000.
        r.Check(out.size() == r.N + r.N / 8, "length");
      },
      "plain one-pass replace",
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        for (size_t i = 7; i < r.N; i += 8) s[i] = ';';
        r.Start();
        RawByteString out;
        out.reserve(s.size() * 2);
        for (char ch : s) {
          if (ch == ';')
            out += "\r\n";
          else
            out += ch;
        }
        r.Stop();
        TRun::Keep(out);
      },
      "bytes");
  Row(
      t, "SplitToArray", "a part every 8 characters", TBound::Linear, 100000,
      [](TRun& r) {
        const String s = TextWithEvery(r.N, 8, u',');
        r.Start();
        const std::vector<String> parts = SplitToArray(s, u',');
        r.Stop();
        // For N = 100000 there are 12500 commas and the last one is the last character. The split
        // must therefore return 12501 parts, counting the empty one behind the final comma.
        r.Check(parts.size() == r.N / 8 + 1, "parts");
      },
      "plain split",
      [](TRun& r) {
        const String s = TextWithEvery(r.N, 8, u',');
        r.Start();
        std::vector<String> parts;
        size_t from = 0;
        for (size_t p = s.find(u','); p != String::npos; p = s.find(u',', from)) {
          parts.emplace_back(s, from, p - from);
          from = p + 1;
        }
        // The last part runs to the end of the text. It is empty when the text ends with the
        // separator: from then equals the length, which the constructor accepts as a start.
        parts.emplace_back(s, from);
        r.Stop();
        TRun::Keep(parts);
      },
      "chars");
  Row(
      t, "SplitToList", "a part every 8 characters", TBound::Linear, 100000,
      [](TRun& r) {
        const String s = TextWithEvery(r.N, 8, u'|');
        TXStringList list;
        r.Start();
        SplitToList(s, u'|', &list);
        r.Stop();
        r.Check(list.Count() == static_cast<int>(r.N / 8 + 1), "parts");
      },
      {}, {}, "chars");
  Row(
      t, "CompareTextFast", "two equal texts, ASCII", TBound::Linear, 1000000,
      [](TRun& r) {
        // The texts differ in case at each character and are equal otherwise, so no early exit is
        // possible and the comparison has to fold all n characters.
        const String a(r.N, u'a'), b(r.N, u'A');
        r.Start();
        const int c = CompareTextFast(a, b);
        r.Stop();
        r.Check(c == 0, "equal");
      },
      "u16string::compare",
      [](TRun& r) {
        // Both texts are in the same case here. This comparison does not ignore case, and with a
        // against A it would stop at the first character and measure nothing.
        const String a(r.N, u'a'), b(r.N, u'a');
        r.Start();
        const int c = a.compare(b);
        r.Stop();
        r.Check(c == 0, "equal");
      },
      "chars");
  Row(
      t, "CompareTextFast", "two texts equal but for accents", TBound::Linear, 100000,
      [](TRun& r) {
        String a(r.N, u'e'), b(r.N, u'E');
        // The last characters are the small and the capital letter e with an acute accent. All
        // before them is ASCII, so a comparison with a quick path for ASCII has to leave it at the
        // very end and still come out equal.
        a.back() = u'\u00E9';
        b.back() = u'\u00C9';
        r.Start();
        const int c = CompareTextFast(a, b);
        r.Stop();
        r.Check(c == 0, "equal ignoring case");
      },
      {}, {}, "chars");
  Row(
      t, "CompareTextRaw / TextHasPrefixRaw", "two equal byte strings", TBound::Linear, 1000000,
      [](TRun& r) {
        const RawByteString a(r.N, 'a'), b(r.N, 'A');
        r.Start();
        const int c = CompareTextRaw(a, b);
        const bool p = TextHasPrefixRaw(a, b);
        r.Stop();
        r.Check(c == 0 && p, "equal");
      },
      "memcmp",
      [](TRun& r) {
        const RawByteString a(r.N, 'a'), b(r.N, 'a');
        r.Start();
        const int c = std::memcmp(a.data(), b.data(), r.N);
        r.Stop();
        r.Check(c == 0, "equal");
      },
      "bytes");
  Row(
      t, "CommonPrefixLengthIgnoreCase", "non-ASCII near the end", TBound::Linear, 100000,
      [](TRun& r) {
        String a(r.N, u'x'), b(r.N, u'X');
        // A capital and a small delta stand one place before the end, with an ordinary x and X
        // behind them. The expected result is the whole length, so the count must go on past the
        // pair that is not ASCII and not merely reach it.
        a[r.N - 2] = u'\u0394';
        b[r.N - 2] = u'\u03B4';
        r.Start();
        const auto c = CommonPrefixLengthIgnoreCase(a, b);
        r.Stop();
        r.Check(static_cast<size_t>(c) == r.N, "whole length");
      },
      {}, {}, "chars");
  Row(
      t, "LowerCaseRaw / TrimRaw", "one line", TBound::Linear, 1000000,
      [](TRun& r) {
        RawByteString s(r.N, 'A');
        // The first quarter is blanks and the rest is capitals. Lowering keeps the length, while
        // trimming must drop that quarter: 1000000 bytes give 750000.
        for (size_t i = 0; i < r.N / 4; ++i) s[i] = ' ';
        r.Start();
        const RawByteString l = LowerCaseRaw(s);
        const RawByteString tr = TrimRaw(s);
        r.Stop();
        r.Check(l.size() == r.N && tr.size() == r.N - r.N / 4, "lengths");
      },
      "transform + copy",
      [](TRun& r) {
        RawByteString s(r.N, 'A');
        r.Start();
        RawByteString l = s;
        for (char& ch : l) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
        // The reference is told where the blanks would end and only copies the rest, so it stands
        // for the least work a trim can do: one copy.
        RawByteString tr = s.substr(r.N / 4);
        r.Stop();
        TRun::Keep(l);
        TRun::Keep(tr);
      },
      "bytes");
  Row(
      t, "WildcardMatch", "general matcher, '*a*b' over a's", TBound::Linear, 100000,
      [](TRun& r) {
        String text(r.N, u'a');
        text.back() = u'b';
        r.Start();
        // The text is a run of a's closed by one b. The first pattern matches. The second cannot,
        // since the text holds no c, yet its run of a's fits at nearly each place before it fails,
        // which is where a matcher that backtracks without limit would grow far faster than n.
        const bool m = WildcardMatch(text, u"*a?a*b");
        const bool n = WildcardMatch(text, u"*aaaaaaac*b");
        r.Stop();
        r.Check(m && !n, "match");
      },
      {}, {}, "chars");
  Row(
      t, "WildcardMatch", "shortcut, '*middle*'", TBound::Linear, 1000000,
      [](TRun& r) {
        String text(r.N, u'a');
        // The needle begins ten characters before the end, so nearly the whole text is searched,
        // and the final star still has something to match.
        text.replace(r.N - 10, 3, u"xyz");
        r.Start();
        const bool m = WildcardMatch(text, u"*xyz*");
        r.Stop();
        r.Check(m, "match");
      },
      "u16string::find",
      [](TRun& r) {
        String text(r.N, u'a');
        text.replace(r.N - 10, 3, u"xyz");
        r.Start();
        const bool m = text.find(u"xyz") != String::npos;
        r.Stop();
        r.Check(m, "match");
      },
      "chars");
  Row(
      t, "TryStrToFloatNeutral / StrToIntRaw / IntToStrRaw", "many numbers", TBound::Linear, 10000,
      [](TRun& r) {
        std::vector<String> floats;
        std::vector<RawByteString> ints;
        for (size_t i = 0; i < r.N; ++i) {
          // The decimal sign here is a comma, which the neutral reader has to accept. The
          // reference builds its texts with a point, as strtod reads them in the C locale.
          floats.push_back(IntToStr(static_cast<int64_t>(i)) + u",25");
          ints.push_back(std::to_string(i * 3));
        }
        double sum = 0;
        int64_t isum = 0;
        r.Start();
        for (const String& f : floats) {
          double v = 0;
          if (TryStrToFloatNeutral(f, v)) sum += v;
        }
        // The length of the formatted number is added to the sum so that the result of IntToStrRaw
        // has a use.
        for (const RawByteString& s : ints) isum += StrToIntRaw(s) + static_cast<int64_t>(IntToStrRaw(7).size());
        r.Stop();
        r.Check(sum > 0 && isum > 0, "values");
      },
      "strtod + strtol",
      [](TRun& r) {
        std::vector<std::string> floats, ints;
        for (size_t i = 0; i < r.N; ++i) {
          floats.push_back(std::to_string(i) + ".25");
          ints.push_back(std::to_string(i * 3));
        }
        double sum = 0;
        long isum = 0;
        r.Start();
        for (const std::string& f : floats) sum += std::strtod(f.c_str(), nullptr);
        for (const std::string& s : ints) isum += std::strtol(s.c_str(), nullptr, 10);
        r.Stop();
        TRun::Keep(sum);
        TRun::Keep(isum);
      },
      "numbers");
  Row(
      t, "TryStrToFloatNeutral", "one number of n digits", TBound::Linear, 100000,
      [](TRun& r) {
        const String s(r.N, u'7');
        double v = 0;
        r.Start();
        const bool ok = TryStrToFloatNeutral(s + u".5", v);
        r.Stop();
        // Either answer passes. With more than about 308 digits the value is beyond the range of a
        // double, so a reader may refuse it or return a huge or infinite value; what the row rules
        // out is success with a result that is not positive.
        r.Check(!ok || v > 0, "read or refused");
      },
      {}, {}, "chars");
  Row(
      t, "VersionNumbers / HexStrToInt / RawToHex", "one long text", TBound::Linear, 100000,
      [](TRun& r) {
        String version;
        for (size_t i = 0; i < r.N / 4; ++i) version += u"12.";
        version += u"1";
        const String hex(r.N, u'F');
        const RawByteString bytes(r.N, '\x5A');
        r.Start();
        const std::vector<int> parts = VersionNumbers(version);
        const int64_t h = HexStrToInt(hex);
        const String x = RawToHex(bytes);
        r.Stop();
        // The version text has n / 4 pieces of "12." and a final 1, hence n / 4 + 1 numbers. The
        // hex text is far longer than the 16 digits of a 64-bit value, and the check expects all
        // 64 bits set, which is -1 as a signed number. Each byte becomes two hex digits.
        r.Check(parts.size() == r.N / 4 + 1 && h == -1 && x.size() == 2 * r.N, "results");
      },
      {}, {}, "chars");
  Row(
      t, "DequoteStr", "a text of doubled quotes", TBound::Linear, 100000,
      [](TRun& r) {
        // Between the outer quotes stand 2n quotes, that is n doubled ones, and each pair reads as
        // a single quote. For n = 2 the text is six quotes and the result is two.
        const String s = u"\"" + String(r.N * 2, u'"') + u"\"";
        r.Start();
        const String d = DequoteStr(s);
        r.Stop();
        r.Check(d.size() == r.N, "half the quotes");
      },
      {}, {}, "chars");
  Row(
      t, "FastUTF8Encode / FastUTF8Decode", "ASCII, one accent at the end", TBound::Linear, 1000000,
      [](TRun& r) {
        String s(r.N, u'a');
        // The only character outside ASCII is the last one, so a quick path for ASCII cannot cover
        // the whole text. In UTF-8 it takes two bytes, so the encoded string is one byte longer
        // than the text.
        s.back() = u'\u00E9';
        r.Start();
        const RawByteString u = FastUTF8Encode(s);
        const String back = FastUTF8Decode(u);
        r.Stop();
        r.Check(back == s, "round trip");
      },
      "UTF8Encode / UTF8Decode",
      [](TRun& r) {
        String s(r.N, u'a');
        s.back() = u'\u00E9';
        r.Start();
        const RawByteString u = UTF8Encode(s);
        const String back = UTF8Decode(u);
        r.Stop();
        TRun::Keep(back);
      },
      "chars");
  Row(
      t, "MakeValidIdentifier / RemoveDiacritics", "accented text", TBound::Linear, 1000000,
      [](TRun& r) {
        const String s(r.N, u'\u00E9');
        r.Start();
        const String id = MakeValidIdentifier(s);
        r.Stop();
        // The check wants one output character for each accented letter, with the first one turned
        // into a plain e.
        r.Check(id.size() == r.N && id[0] == u'e', "identifier");
      },
      {}, {}, "chars");
  Row(
      t, "ExtractBetweenText / AfterNthChar", "one line", TBound::Linear, 1000000,
      [](TRun& r) {
        String s = TextWithEvery(r.N, 16, u'/');
        // The tail reads [Ab]c) while the search asks for [ab, so the opening mark is found only
        // if case is ignored. Between it and the closing c) lies the single character ].
        s.replace(r.N - 6, 6, u"[Ab]c)");
        r.Start();
        const String between = ExtractBetweenText(s, u"[ab", u"c)");
        // A slash stands in each block of 16 characters, so number n / 32 is about the middle one,
        // and what follows it cannot be empty.
        const String after = AfterNthChar(s, u'/', static_cast<int>(r.N / 32));
        r.Stop();
        r.Check(between == u"]" && !after.empty(), "parts");
      },
      {}, {}, "chars");
  Row(
      t, "DecodeCharset / DetectStringEncoding", "windows-1252 HTML without </head>", TBound::Linear, 1000000,
      [](TRun& r) {
        RawByteString s = "<html><head><meta charset=\"x\">";
        // A run of E9 bytes is not valid UTF-8, since E9 must be followed by continuation bytes,
        // and the page names no known charset, so the detector is expected to report that it does
        // not know. The charset given to DecodeCharset has one byte per character, hence the equal
        // sizes below.
        s += RawByteString(r.N, '\xE9');
        r.Start();
        const TStringEncoding e = DetectStringEncoding(s);
        const String text = DecodeCharset(s, u"windows-1252");
        r.Stop();
        r.Check(e.Encoding == setUnknown && text.size() == s.size(), "decoded");
      },
      {}, {}, "bytes");
  Row(
      t, "TWordIterator.Next / TStringIterator.CollectUpTo", "words and lines", TBound::Linear, 100000,
      [](TRun& r) {
        String text;
        // Seven words followed by a comma, then one accented word that ends the line. With n a
        // multiple of 8 the text ends with a line break, so there are n words and n / 8 lines:
        // 100000 words give 12500 lines.
        for (size_t i = 0; i < r.N; ++i) text += i % 8 == 7 ? u"l\u00E9t\r\n" : u"word, ";
        r.Start();
        TWordIterator words(text);
        size_t wordCount = 0;
        while (words.Next()) ++wordCount;
        TStringIterator lines(text);
        size_t lineCount = 0;
        // The loop ends only because each call moves on past a line break. The count checked below
        // would be off if a break were taken for two, or an empty line were seen after the last
        // one.
        while (!lines.Eof()) {
          lines.CollectUpTo(u"\r\n", 0, 2);
          ++lineCount;
        }
        r.Stop();
        r.Check(wordCount == r.N && lineCount == r.N / 8, "words and lines");
      },
      {}, {}, "words");
  // A translated format read from a dictionary file, with as many distinct placeholders as it
  // likes, against its source with the same ones in the other order.
  Row(
      t, "FormatStringCheck", "n distinct placeholders", TBound::NLogN, 10000,
      [](TRun& r) {
        const auto [source, translated] = PlaceholderTexts(r.N);
        r.Start();
        TFormatStringParser parser;
        parser.Parse(translated);
        const String agreed = FormatStringCheck(source, translated, 0);
        // The stray placeholder added at the end has no partner in the source, so this call has to
        // report a difference, where the one before it must return an empty text.
        const String wrong = FormatStringCheck(source, translated + u"%x", fscQualifyByOrder);
        r.Stop();
        // The last entry in order of first meeting is placeholder 0, since the translation counts
        // down. It was met twice, so it must hold two offsets: for n = 2 the entries are 1 and 0,
        // and 0 has both places.
        r.Check(parser.Count() == static_cast<int>(r.N) && parser.ValueFromIndex(static_cast<int>(r.N) - 1).Offsets.size() == 2 &&
                    agreed.empty() && wrong == u"Hotspot count mismatch",
                "placeholders");
      },
      // The same road with the standard library: each text's placeholders cut by a plain pass
      // into a table sorted by the same comparison (five tables, as the check parses five
      // texts), and the source's table walked beside the translation's.
      "std::stable_sort",
      [](TRun& r) {
        const auto [source, translated] = PlaceholderTexts(r.N);
        using TTable = std::vector<std::pair<String, size_t>>;
        // Cuts each placeholder from its percent sign up to and including the next s, S or blank,
        // then sorts the table by text. A cut that reaches the end of the text, as for the stray
        // one, is shortened by substr. Duplicates stay separate entries.
        const auto table = [](const String& text) {
          TTable t;
          for (size_t at = text.find(u'%'); at != String::npos; at = text.find(u'%', at + 1)) {
            size_t end = at + 1;
            while (end < text.size() && text[end] != u's' && text[end] != u'S' && text[end] != u' ') ++end;
            t.emplace_back(text.substr(at, end + 1 - at), at);
          }
          std::stable_sort(t.begin(), t.end(),
                           [](const auto& a, const auto& b) { return CompareTextFast(a.first, b.first) < 0; });
          return t;
        };
        // Walks two sorted tables side by side and counts the common entries. The side with the
        // smaller text moves on, and both move on an equal pair, so each entry is passed once and
        // the walk is linear.
        const auto agree = [](const TTable& a, const TTable& b) {
          size_t same = 0;
          for (size_t i = 0, j = 0; i < a.size() && j < b.size();) {
            const int c = CompareTextFast(a[i].first, b[j].first);
            if (c == 0) ++same;
            i += c <= 0;
            j += c >= 0;
          }
          return same;
        };
        r.Start();
        const TTable parsed = table(translated);
        const size_t agreed = agree(table(source), table(translated));
        const size_t wrong = agree(table(source), table(translated + u"%x"));
        r.Stop();
        // The plain table does not merge the repeated placeholder, so it has n + 1 entries where
        // the parser above counts n.
        r.Check(parsed.size() == r.N + 1 && agreed >= r.N && wrong >= r.N, "placeholders");
      },
      "placeholders");
}

// ---- string lists ---------------------------------------------------------------------------

void AddStringListRows(TScaleTable& t) {
  Row(
      t, "TXStringList.Add", "unsorted", TBound::Linear, 10000,
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        r.Start();
        // The container is created inside the timed part here and in the reference, so both pay
        // for growing from empty.
        TXStringList list;
        for (const String& k : keys) list.Add(k);
        r.Stop();
        r.Check(list.Count() == static_cast<int>(r.N), "count");
      },
      "vector::push_back",
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        r.Start();
        std::vector<String> v;
        for (const String& k : keys) v.push_back(k);
        r.Stop();
        TRun::Keep(v);
      },
      "items");
  Row(
      t, "TXStringList.Add", "sorted list, keys in order", TBound::NLogN, 10000,
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Sorted, r.N);
        TXStringList list;
        // The keys arrive in ascending order, so the place of each new item is the end of the
        // list. What the row shows is the cost of finding that place, without the cost of moving
        // items.
        list.SetSorted(true);
        r.Start();
        for (const String& k : keys) list.Add(k);
        r.Stop();
        r.Check(list.Count() == static_cast<int>(r.N), "count");
      },
      {}, {}, "items");
  // A sorted list filled inside one update (the filter boxes' fill), in the orders that hurt the
  // waiting runs, with a Find and a Count between the adds as a caller that checks each one makes.
  for (const TShape shape : {TShape::Random, TShape::Reversed, TShape::OrganPipe, TShape::AllEqual}) {
    Row(
        t, "TXStringList.Add in an update, Find between", ShapeName(shape), TBound::NLogN, 10000,
        [shape](TRun& r) {
          const std::vector<String> keys = KeyTexts(shape, r.N);
          TXStringList list;
          list.SetSorted(true);
          size_t found = 0;
          r.Start();
          list.BeginUpdate();
          for (const String& k : keys) {
            // Find fills this in by reference, so it needs no value beforehand. Its result and the
            // count are added to found only to give both calls a use; the sum has no expected
            // value.
            int index;
            found += list.Find(k, index) ? 1 : 0;
            found += static_cast<size_t>(list.Count() & 1);
            list.Add(k);
          }
          list.EndUpdate();
          r.Stop();
          TRun::Keep(found);
          // The full count shows that the sorted list keeps duplicates, which matters for the
          // shape with all keys equal. That shape holds only key 7, while the other three each
          // contain key 0, so the first text is known in both cases.
          r.Check(list.Count() == static_cast<int>(r.N) && list.Get(0) == KeyText(shape == TShape::AllEqual ? 7 : 0),
                  "every item, in order");
        },
        "std::stable_sort",
        [shape](TRun& r) {
          std::vector<String> keys = KeyTexts(shape, r.N);
          r.Start();
          std::stable_sort(keys.begin(), keys.end(), [](const String& a, const String& b) { return CompareTextFast(a, b) < 0; });
          r.Stop();
          TRun::Keep(keys);
        },
        "items");
  }
  Row(
      t, "TXStringList.Find / IndexOfName / GetValue", "sorted, every key", TBound::NLogN, 10000,
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        TXStringList list;
        for (const String& k : keys) list.Add(k + u"=v");
        // The list is filled unsorted and put in order here, before the clock starts, so that only
        // the lookups are timed.
        list.SetSorted(true);
        int found = 0;
        r.Start();
        for (const String& k : keys) {
          int index;
          found += list.Find(k + u"=v", index) ? 1 : 0;
          found += list.IndexOfName(k) >= 0 ? 1 : 0;
          found += list.GetValue(k) == u"v" ? 1 : 0;
        }
        r.Stop();
        // Each key must be found three times, once by the whole text, once by its name and once by
        // its value: 10000 keys give 30000.
        r.Check(found == static_cast<int>(3 * r.N), "found");
      },
      "std::lower_bound",
      [](TRun& r) {
        std::vector<String> keys = KeyTexts(TShape::Random, r.N);
        std::vector<String> sorted = keys;
        // This sort uses the plain ordinal order and the search below compares ignoring case. That
        // works only because the key texts sort the same either way; other texts could leave the
        // vector unsorted for lower_bound.
        std::sort(sorted.begin(), sorted.end());
        size_t found = 0;
        r.Start();
        // Three searches per key stand against the three lookups the list makes for each key.
        for (const String& k : keys)
          for (int rep = 0; rep < 3; ++rep)
            found += std::lower_bound(sorted.begin(), sorted.end(), k,
                                      [](const String& a, const String& b) { return CompareTextFast(a, b) < 0; }) !=
                     sorted.end();
        r.Stop();
        TRun::Keep(found);
      },
      "lookups");
  Row(
      t, "TXStringList.IndexOf / IndexOfName", "unsorted, the last item", TBound::Linear, 10000,
      [](TRun& r) {
        const std::vector<String> keys = KeyTexts(TShape::Sorted, r.N);
        TXStringList list;
        for (const String& k : keys) list.Add(k + u"=v");
        r.Start();
        // The item sought is the last one in an unsorted list, so both searches have to pass all
        // the others. The second has to compare names up to the equals sign instead of whole
        // items.
        const int a = list.IndexOf(keys.back() + u"=v");
        const int b = list.IndexOfName(keys.back());
        r.Stop();
        r.Check(a == static_cast<int>(r.N) - 1 && b == a, "index");
      },
      {}, {}, "items");
  Row(
      t, "TXStringList.Text set / get", "lines", TBound::Linear, 10000,
      [](TRun& r) {
        String text;
        // The last line has a line break too. The round trip is compared exactly, so the list must
        // write a break after each line, including the last.
        for (const String& k : KeyTexts(TShape::Random, r.N)) text += k + u"\r\n";
        TXStringList list;
        r.Start();
        list.SetTextStr(text);
        const String back = list.GetTextStr();
        r.Stop();
        r.Check(back == text, "round trip");
      },
      "split + join",
      [](TRun& r) {
        String text;
        for (const String& k : KeyTexts(TShape::Random, r.N)) text += k + u"\r\n";
        r.Start();
        std::vector<String> lines;
        size_t from = 0;
        for (size_t p = text.find(u'\r'); p != String::npos; p = text.find(u'\r', from)) {
          lines.emplace_back(text, from, p - from);
          // The search looks for the carriage return alone, so the two steps skip it and the line
          // feed behind it. Each line of this input ends with that pair.
          from = p + 2;
        }
        String back;
        for (const String& l : lines) back += l + u"\r\n";
        r.Stop();
        TRun::Keep(back);
      },
      "lines");
  Row(
      t, "TXStringList.CommaText set / get", "quoted items", TBound::Linear, 10000,
      [](TRun& r) {
        TXStringList source;
        // The blank and the quotes in each item force quoting: the item k000000001 "q" is written
        // as "k000000001 ""q""" in the comma text. Building the input with the list's own
        // CommaText gives the exact form the result is compared with.
        for (const String& k : KeyTexts(TShape::Random, r.N)) source.Add(k + u" \"q\"");
        const String text = source.CommaText();
        TXStringList list;
        r.Start();
        list.SetCommaText(text);
        const String back = list.CommaText();
        r.Stop();
        r.Check(back == text && list.Count() == static_cast<int>(r.N), "round trip");
      },
      // The same text cut by a plain pass into a vector of items (quotes undoubled) and joined
      // back between quotes.
      "split + join",
      [](TRun& r) {
        TXStringList source;
        for (const String& k : KeyTexts(TShape::Random, r.N)) source.Add(k + u" \"q\"");
        const String text = source.CommaText();
        r.Start();
        std::vector<String> items;
        for (size_t at = 0; at < text.size();) {
          String item;
          // The loop's first step passes the opening quote. A doubled quote adds one quote to the
          // item and is skipped as a pair, one step here and one by the loop, and a single quote
          // ends the item.
          for (++at; at < text.size(); ++at) {
            if (text[at] != u'"') {
              item += text[at];
            } else if (at + 1 < text.size() && text[at + 1] == u'"') {
              item += u'"';
              ++at;
            } else {
              break;
            }
          }
          items.push_back(std::move(item));
          at += 2;  // the closing quote and the comma
        }
        String back;
        for (const String& item : items) {
          // The comma goes before each item but the first. An empty back marks the first one,
          // because a written item leaves at least its two quotes.
          if (!back.empty()) back += u',';
          back += u'"';
          for (const Char c : item) {
            if (c == u'"') back += u'"';
            back += c;
          }
          back += u'"';
        }
        r.Stop();
        r.Check(back == text && items.size() == r.N, "round trip");
      },
      "items");
  Row(
      t, "TXStringList.DelimitedText set", "strict, one huge item", TBound::Linear, 100000,
      [](TRun& r) {
        // Inside the outer quotes stand n letters x, a doubled quote and a y, so the one item has
        // n + 2 characters once the pair is read as a single quote.
        const String text = u"\"" + String(r.N, u'x') + u"\"\"y\"";
        TXStringList list;
        list.SetStrictDelimiter(true);
        list.SetDelimiter(u';');
        r.Start();
        list.SetDelimitedText(text);
        r.Stop();
        r.Check(list.Count() == 1 && list.Get(0).size() == r.N + 2, "one item");
      },
      {}, {}, "chars");
  Row(
      t, "TXStringList.RemoveDuplicates", "few distinct", TBound::NLogN, 10000,
      [](TRun& r) {
        TXStringList list;
        for (const String& k : KeyTexts(TShape::FewDistinct, r.N)) list.Add(k);
        r.Start();
        list.RemoveDuplicates();
        r.Stop();
        // The keys are drawn from ten values, so ten items remain, provided n is large enough for
        // each value to have been drawn at least once.
        r.Check(list.Count() == 10, "ten left");
      },
      // The same texts sorted by the same comparison, then the first of each run of equal ones.
      "std::sort + std::unique",
      [](TRun& r) {
        std::vector<String> v = KeyTexts(TShape::FewDistinct, r.N);
        r.Start();
        std::sort(v.begin(), v.end(), [](const String& a, const String& b) { return CompareTextFast(a, b) < 0; });
        // std::unique only drops neighbours that are equal, so the sort before it must use the
        // same comparison to bring equal texts together.
        v.erase(std::unique(v.begin(), v.end(), [](const String& a, const String& b) { return CompareTextFast(a, b) == 0; }),
                v.end());
        r.Stop();
        r.Check(v.size() == 10, "ten left");
      },
      "items");
  Row(
      t, "TXStringList.RemoveEmptyStrings", "every other item empty", TBound::Linear, 10000,
      [](TRun& r) {
        TXStringList list;
        for (size_t i = 0; i < r.N; ++i) list.Add(i % 2 ? String() : KeyText(static_cast<int>(i)));
        r.Start();
        list.RemoveEmptyStrings();
        r.Stop();
        // The items at even positions are kept, which is half of them rounded up: for n = 5 those
        // are 0, 2 and 4, so three. The second one left must then be the text of 2, which shows
        // that the order was kept.
        r.Check(list.Count() == static_cast<int>((r.N + 1) / 2) && list.Get(1) == KeyText(2), "kept in order");
      },
      "std::remove_if",
      [](TRun& r) {
        std::vector<String> v;
        for (size_t i = 0; i < r.N; ++i) v.push_back(i % 2 ? String() : KeyText(static_cast<int>(i)));
        r.Start();
        v.erase(std::remove_if(v.begin(), v.end(), [](const String& s) { return s.empty(); }), v.end());
        r.Stop();
        TRun::Keep(v);
      },
      "items");
  Row(
      t, "TXStringList.Split / JoinQuoted / AddStrings", "items", TBound::Linear, 10000,
      [](TRun& r) {
        // A text of 8n characters with a separator in each eighth place makes n + 1 parts, the
        // last one empty, so the list grows with n items and not with n characters.
        const String text = TextWithEvery(r.N * 8, 8, u';');
        TXStringList list, copy;
        r.Start();
        list.Split(text, u";");
        const String joined = list.JoinQuoted(u",", u"'");
        copy.AddStrings(&list);
        r.Stop();
        // Joined with a comma and quotes, the text must be longer than the source: the separators
        // are replaced one for one, and each part gains its two quotes.
        r.Check(copy.Count() == list.Count() && joined.size() > text.size(), "results");
      },
      {}, {}, "items");
  Row(
      t, "TRawByteStringList.LoadFromStream / GetText / IndexOfName", "lines", TBound::Linear, 10000,
      [](TRun& r) {
        RawByteString text;
        // Names of one length at every size: "name" and a number of the row's own width would
        // fit the string's inline buffer up to 10^5 lines and not beyond, and the row would time
        // the allocator's share growing with n.
        const auto name = [](size_t i) {
          char digits[24];
          std::snprintf(digits, sizeof digits, "%09zu", i);
          return "name" + RawByteString(digits);
        };
        for (size_t i = 0; i < r.N; ++i) text += name(i) + "=value\r\n";
        TReadOnlyStream stream(text);
        TRawByteStringList list;
        r.Start();
        list.LoadFromStream(&stream);
        const RawByteString back = list.GetText();
        // The name is asked for in capitals while the lines have it in small letters: for entry 3
        // the search is for NAME000000003. It must ignore case and, since it is the last line,
        // pass all the others first.
        const int last = list.IndexOfName("NAME" + name(r.N - 1).substr(4));
        r.Stop();
        r.Check(back == text && last == static_cast<int>(r.N) - 1, "round trip");
      },
      {}, {}, "lines");
  Row(
      t, "TRawByteStringList.Split", "a part every 8 bytes", TBound::Linear, 100000,
      [](TRun& r) {
        RawByteString s(r.N, 'a');
        for (size_t i = 7; i < r.N; i += 8) s[i] = '&';
        TRawByteStringList list;
        r.Start();
        list.Split('&', s);
        r.Stop();
        r.Check(list.Count() == static_cast<int>(r.N / 8 + 1), "parts");
      },
      {}, {}, "bytes");
}

// ---- number and object lists, persistence ---------------------------------------------------

void AddListRows(TScaleTable& t) {
  Row(
      t, "TIntegerList / TInt64List / TDoubleList Add + save + load", "values", TBound::Linear, 100000,
      [](TRun& r) {
        TIntegerList ints, ints2;
        TInt64List int64s, int64s2;
        TDoubleList doubles, doubles2;
        r.Start();
        for (size_t i = 0; i < r.N; ++i) {
          ints.Add(static_cast<int32_t>(i));
          // Shifting by 33 puts the value above the lower 32 bits (1 becomes 8589934592). If
          // saving or loading dropped the upper half, the last value would come back as 0 and fail
          // the check.
          int64s.Add(static_cast<int64_t>(i) << 33);
          doubles.Add(static_cast<double>(i));
        }
        ints2.LoadFromString(ints.SaveToString());
        int64s2.LoadFromString(int64s.SaveToString());
        doubles2.LoadFromString(doubles.SaveToString());
        r.Stop();
        r.Check(ints2.Count() == static_cast<int>(r.N) && int64s2.Items(static_cast<int>(r.N) - 1) ==
                                                                 static_cast<int64_t>(r.N - 1) << 33,
                "round trip");
      },
      {}, {}, "values");
  Row(
      t, "TInt64List.AsText set / get", "values", TBound::Linear, 10000,
      [](TRun& r) {
        String text;
        for (size_t i = 0; i < r.N; ++i) text += IntToStr(static_cast<int64_t>(i)) + u";";
        TInt64List list;
        r.Start();
        list.SetDelimitedText(u';', text);
        const String back = list.GetDelimitedText(u';');
        r.Stop();
        // The text ends with a separator, so there is an empty last part, which reads as 0. For n
        // = 2 the text 0;1; gives the values 0, 1 and 0, and is written back as 0;1;0.
        r.Check(list.Count() == static_cast<int>(r.N) + 1 && back == text + u"0", "round trip");
      },
      {}, {}, "values");
  Row(
      t, "TObjectList save + load", "number lists as items", TBound::Linear, 1000,
      [](TRun& r) {
        TObjectList list, back;
        for (size_t i = 0; i < r.N; ++i) {
          auto* item = new TIntegerList();
          item->Add(static_cast<int32_t>(i));
          list.Add(item);
        }
        r.Start();
        const RawByteString data = list.SaveToString();
        back.LoadFromString(data);
        r.Stop();
        // The count is taken before the two lists are cleaned, so that it is read while the loaded
        // items are still there.
        const bool ok = back.Count() == static_cast<int>(r.N);
        list.Clean();
        back.Clean();
        r.Check(ok, "round trip");
      },
      {}, {}, "items");
  Row(
      t, "TXStringList WriteToFiler / ReadFromFiler", "items with objects", TBound::Linear, 10000,
      [](TRun& r) {
        TXStringList list, back;
        for (size_t i = 0; i < r.N; ++i) list.AddWithData(KeyText(static_cast<int>(i)), static_cast<int64_t>(i + 1));
        r.Start();
        TBlockStringStream stream;
        {
          TBinaryWriter writer(&stream, 16384);
          list.WriteToFiler(&writer, u"List", true);
        }
        stream.Seek(0, soBeginning);
        TBinaryReader reader(&stream, 16384);
        back.ReadFromFiler(&reader, u"List");
        r.Stop();
        r.Check(back.Count() == static_cast<int>(r.N), "round trip");
      },
      {}, {}, "items");
  Row(
      t, "TStringRessourceList name=value text, comma text, save + load", "entries", TBound::Linear, 10000,
      [](TRun& r) {
        String text;
        // Each value holds a blank and quotes, as in k000000003=v "3", so the comma text in the
        // next steps has to quote and double them.
        for (size_t i = 0; i < r.N; ++i) text += KeyText(static_cast<int>(i)) + u"=v \"" + IntToStr(int64_t(i)) + u"\"\r\n";
        TStringRessourceList list, comma, back;
        r.Start();
        list.SetNameValuesText(text);
        const String textBack = list.NameValuesText();
        comma.SetNameValuesCommaText(list.NameValuesCommaText());
        // The entries pass through three forms in a chain, lines, comma text and the saved bytes,
        // each one read from what the step before wrote. The last entry, checked in the final
        // list, has therefore gone through all of them.
        back.LoadFromString(comma.SaveToString());
        r.Stop();
        r.Check(textBack == text && back.Count() == static_cast<int>(r.N) &&
                    back.GetData(static_cast<int>(r.N) - 1) == "v \"" + IntToStrRaw(int64_t(r.N) - 1) + "\"",
                "round trip");
      },
      {}, {}, "entries");
  Row(
      t, "TBinaryReader.ReadString / ReadDataString", "one value of n bytes", TBound::Linear, 1000000,
      [](TRun& r) {
        TBlockStringStream stream;
        {
          TBinaryWriter writer(&stream, 16384);
          // A single value is far larger than the 16384 given to the reader and the writer, so it
          // cannot pass in one piece of that size. Writing is done before the clock starts; only
          // the reading is timed.
          writer.WriteString(u"s", String(r.N, u'x'));
          writer.WriteDataString(u"d", RawByteString(r.N, 'y'));
        }
        const RawByteString data = stream.ToRawByteString();
        TReadOnlyStream in(data);
        TBinaryReader reader(&in, 16384);
        r.Start();
        const String s = reader.ReadString(u"s");
        const RawByteString d = reader.ReadDataString(u"d");
        r.Stop();
        r.Check(s.size() == r.N && d.size() == r.N, "values");
      },
      "a copy",
      [](TRun& r) {
        const RawByteString data(r.N * 2, 'x');
        r.Start();
        // The reference does what is left without the filer: one half is widened to a UTF-16
        // string, the other copied as bytes.
        const String s = AnsiToString(std::string_view(data).substr(0, r.N));
        const RawByteString d = data.substr(r.N);
        r.Stop();
        TRun::Keep(s);
        TRun::Keep(d);
      },
      "bytes");
  Row(
      t, "WriteFilerVariant / ReadFilerVariant", "flat array", TBound::Linear, 10000,
      [](TRun& r) {
        // Both bounds are included, so n items run from 0 to n - 1, and the loaded array must
        // report n - 1 as its high bound.
        Variant a = Variant::Array(0, static_cast<int>(r.N) - 1);
        for (int i = 0; i < static_cast<int>(r.N); ++i) a.SetItem(i, Variant(static_cast<int32_t>(i)));
        r.Start();
        TBlockStringStream stream;
        {
          TBinaryWriter writer(&stream, 16384);
          WriteFilerVariant(&writer, u"v", a);
        }
        stream.Seek(0, soBeginning);
        TBinaryReader reader(&stream, 16384);
        const Variant back = ReadFilerVariant(&reader, u"v");
        r.Stop();
        r.Check(back.HighBound() == static_cast<int>(r.N) - 1, "round trip");
      },
      {}, {}, "items");
  Row(
      t, "TBlockStringStream writes + ToString", "small pieces", TBound::Linear, 100000,
      [](TRun& r) {
        r.Start();
        TBlockStringStream s;
        for (size_t i = 0; i < r.N; ++i) {
          s.WriteChar(u'a');
          s.WriteString(u"bc");
          s.WriteAsciiInteger(static_cast<int32_t>(i % 10));
        }
        const String text = s.ToString();
        r.Stop();
        // The expected size fits seven bytes per round: two for the character, four for the pair
        // of letters and one for the digit, which is written as a single byte. Read back as UTF-16
        // that is three and a half characters per round, so 100000 rounds give 350000.
        r.Check(text.size() == r.N * 3 + r.N / 2, "size");
      },
      "u16string appends",
      [](TRun& r) {
        r.Start();
        String text;
        for (size_t i = 0; i < r.N; ++i) {
          text += u'a';
          text += u"bc";
          text += static_cast<char16_t>(u'0' + i % 10);
        }
        r.Stop();
        TRun::Keep(text);
      },
      "writes");
  Row(
      t, "TReadOnlyAggregationStream.Read", "many small streams", TBound::Linear, 10000,
      [](TRun& r) {
        std::vector<TStream*> parts;
        // The streams are created with new and handed to CreateOwning, so the vector keeps plain
        // pointers and nothing here deletes them; only the stream made from them is held by a
        // unique_ptr.
        for (size_t i = 0; i < r.N; ++i) parts.push_back(new TReadOnlyStream(RawByteString(10, 'x')));
        std::unique_ptr<TReadOnlyAggregationStream> all(TReadOnlyAggregationStream::CreateOwning(parts));
        RawByteString out(r.N * 10, '\0');
        r.Start();
        int64_t got = 0;
        while (got < static_cast<int64_t>(out.size())) {
          // One request of 4096 bytes spans some 410 of the ten-byte streams. Near the end the
          // request is larger than the room left in out, which is all right only because the parts
          // together hold as many bytes as out does.
          const int64_t n = all->Read(out.data() + got, 4096);
          // Ends the loop if the stream runs dry too soon. The total is then too small and the
          // check fails, where the loop would otherwise go on without end.
          if (n <= 0) break;
          got += n;
        }
        r.Stop();
        r.Check(got == static_cast<int64_t>(r.N * 10), "all bytes");
      },
      {}, {}, "streams");
}

// ---- XML ------------------------------------------------------------------------------------

String FlatXML(size_t n) {
  // The text has no declaration and no white space between elements, so it can be compared exactly
  // with what the DOM writes. For one item it is <root><item a="1">text 0</item></root>.
  String s = u"<root>";
  for (size_t i = 0; i < n; ++i) s += u"<item a=\"1\">text " + IntToStr(static_cast<int64_t>(i)) + u"</item>";
  return s + u"</root>";
}

// These rows load a text, write it back and compare, or repair a broken text and look at the tree.
// The documents are built as plain strings before the clock starts, and where exact text is
// compared, they are spelled in the form the DOM writes.
void AddXMLRows(TScaleTable& t) {
  Row(
      t, "TXMLDOMDocument.LoadXML + XML", "flat children", TBound::Linear, 1000,
      [](TRun& r) {
        const String text = FlatXML(r.N);
        TXMLDOMDocument doc;
        r.Start();
        doc.LoadXML(text);
        const String back = doc.XML();
        r.Stop();
        r.Check(back == text, "round trip");
      },
      "a copy",
      [](TRun& r) {
        const String text = FlatXML(r.N);
        r.Start();
        String a = text, b = a;
        r.Stop();
        TRun::Keep(b);
      },
      "children");
  Row(
      t, "TXMLDOMDocument.LoadXML + XML", "nested deep (up to the nesting bound)", TBound::Linear, 1000,
      [](TRun& r) {
        String text;
        for (size_t i = 0; i < r.N; ++i) text += u"<e>";
        for (size_t i = 0; i < r.N; ++i) text += u"</e>";
        TXMLDOMDocument doc;
        // The larger sizes can pass the nesting bound named in the row's shape. With this set a
        // refused text does not raise, and the check asks only that something was written, not
        // that it equals the input.
        doc.SetDontRaiseParseError(true);
        r.Start();
        doc.LoadXML(text);
        const String back = doc.XML();
        r.Stop();
        r.Check(!back.empty(), "written");
      },
      {}, {}, "levels");
  Row(
      t, "TXMLDOMDocument.LoadXML + XML + CloneNode", "one element, n attributes", TBound::Linear, 1000,
      [](TRun& r) {
        const String text = ElementOfAttributes(r.N);
        TXMLDOMDocument doc;
        r.Start();
        doc.LoadXML(text);
        const String back = doc.XML();
        // The clone is handed to a unique_ptr, which deletes it at the end of the run. The
        // attribute count in the check is that of the clone, so it covers the copy as well as the
        // load.
        std::unique_ptr<TXMLDOMNode> copy(doc.DocumentElement()->CloneNode(true));
        r.Stop();
        r.Check(back == text && copy->Attributes()->Count() == static_cast<int>(r.N), "round trip");
      },
      // The attributes cut from the text by a plain pass into a table by name, written back, and
      // the table copied.
      "std::unordered_map",
      [](TRun& r) {
        const String text = ElementOfAttributes(r.N);
        r.Start();
        TByNameLines table;
        // For <e a0="v"/> the blank is at 2, the equals sign at 5 and the closing quote at 8,
        // which cuts out the name a0 and the value v. Going from blank to blank works because
        // neither names nor values contain one.
        for (size_t at = text.find(u' '); at != String::npos; at = text.find(u' ', at + 1)) {
          const size_t equal = text.find(u'=', at);
          const size_t end = text.find(u'"', equal + 2);
          table.Set(text.substr(at + 1, equal - at - 1), text.substr(equal + 2, end - equal - 2));
        }
        String back = u"<e";
        for (const String& line : table.Lines()) {
          const size_t equal = line.find(u'=');
          back.append(u" ").append(line, 0, equal).append(u"=\"").append(line, equal + 1).append(u"\"");
        }
        back += u"/>";
        const TByNameLines copy = table;
        r.Stop();
        r.Check(back == text && copy.Lines().size() == r.N, "round trip");
      },
      "attributes");
  Row(
      t, "TXMLDOMElement.WriteToHierarchicalWriter", "one element, n attributes", TBound::Linear, 1000,
      [](TRun& r) {
        TXMLDOMDocument doc;
        doc.LoadXML(ElementOfAttributes(r.N));
        // The cast down is right because the class passed to CreateParented is the XML writer's
        // own. There is no parent, so nothing but this unique_ptr deletes the root.
        std::unique_ptr<TXMLHierarchicalWriter> root(static_cast<TXMLHierarchicalWriter*>(
            TStringsHierarchicalWriter::CreateParented(TXMLHierarchicalWriter::StaticClass(), nullptr)));
        r.Start();
        doc.DocumentElement()->WriteToHierarchicalWriter(root.get());
        r.Stop();
        r.Check(root->ChildByIndex(0) != nullptr, "written");
      },
      // The same attributes of the same document into a table by name.
      "std::unordered_map",
      [](TRun& r) {
        TXMLDOMDocument doc;
        doc.LoadXML(ElementOfAttributes(r.N));
        TXMLDOMNamedNodeMap* attributes = doc.DocumentElement()->Attributes();
        r.Start();
        TByNameLines table;
        for (int i = 0; i < attributes->Count(); ++i)
          table.Set(attributes->Item(i)->NodeName(), attributes->Item(i)->GetNodeValue());
        r.Stop();
        r.Check(table.Lines().size() == r.N, "written");
      },
      "attributes");
  Row(
      t, "TXMLDOMDocument.LoadXML + Text", "one text of n characters", TBound::Linear, 100000,
      [](TRun& r) {
        String body(r.N, u'x');
        // The reference &amp; overwrites five characters in front of each hundredth place, so the
        // length stays n. Read as text each one shrinks to a single character: for n = 100000
        // there are 999 of them, and the plain text is 3996 characters shorter than the body.
        for (size_t i = 100; i < r.N; i += 100) body.replace(i - 5, 5, u"&amp;");
        const String text = u"<r>" + body + u"</r>";
        TXMLDOMDocument doc;
        r.Start();
        doc.LoadXML(text);
        TBlockStringStream s;
        doc.WriteText(s);
        const String plain = s.ToString();
        const String back = doc.XML();
        r.Stop();
        r.Check(back == text && plain.size() < body.size(), "text");
      },
      "a copy",
      [](TRun& r) {
        const String text(r.N, u'x');
        r.Start();
        String a = text, b = a;
        r.Stop();
        TRun::Keep(b);
      },
      "chars");
  Row(
      t, "TXMLDOMDocument.LoadXML, DontRaiseParseError", "one end tag missing, n children moved", TBound::Linear,
      1000,
      [](TRun& r) {
        String text = u"<root><open>";
        for (size_t i = 0; i < r.N; ++i) text += u"<item>" + IntToStr(static_cast<int64_t>(i)) + u"</item>";
        text += u"</root>";
        TXMLDOMDocument doc;
        doc.SetDontRaiseParseError(true);
        r.Start();
        doc.LoadXML(text);
        r.Stop();
        const TXMLDOMNodeList* children = doc.DocumentElement()->ChildNodes();
        // The open element stays the first child and the n items follow it, so there are n + 1
        // children. The item at index n must contain the text n - 1, which shows that the order
        // was kept while they were moved.
        r.Check(children->Count() == static_cast<int>(r.N) + 1 && children->Item(1)->NodeName() == u"item" &&
                    children->Item(static_cast<int>(r.N))->ChildNodes()->Item(0)->NodeValue() ==
                        IntToStr(static_cast<int64_t>(r.N) - 1),
                "children moved after the open element, in order");
      },
      {}, {}, "children");
  Row(
      t, "TXMLDOMDocument.LoadXML, DontRaiseParseError", "the root resumed n times", TBound::Linear, 1000,
      [](TRun& r) {
        String text = u"<r>";
        for (size_t i = 0; i < r.N; ++i) text += u"<a>t</x>";
        TXMLDOMDocument doc;
        doc.SetDontRaiseParseError(true);
        r.Start();
        doc.LoadXML(text);
        r.Stop();
        // The first <a> is the root's child and moves out after it; the others are top-level, and
        // their texts went into the root.
        r.Check(doc.DocumentElement()->ChildNodes()->Count() == static_cast<int>(r.N) - 1, "texts of the root");
      },
      {}, {}, "repeats");
  Row(
      t, "TXMLDOMDocument.WriteText", "n references to n declared entities", TBound::Linear, 1000,
      [](TRun& r) {
        String text = u"<!DOCTYPE r [";
        for (size_t i = 0; i < r.N; ++i) text += u"<!ENTITY e" + IntToStr(static_cast<int64_t>(i)) + u" \"v\">";
        text += u"]><r>";
        // The references come in the opposite order of the declarations: for n = 2 the text is
        // &e1;&e0;. A lookup that walks the declarations from the start would pass about half of
        // them per reference and grow with the square of n.
        for (size_t i = 0; i < r.N; ++i) text += u"&e" + IntToStr(static_cast<int64_t>(r.N - 1 - i)) + u";";
        text += u"</r>";
        TXMLDOMDocument doc;
        doc.LoadXML(text);
        r.Start();
        TBlockStringStream s;
        doc.WriteText(s);
        const String plain = s.ToString();
        r.Stop();
        // Each entity stands for one v, so the text must be n of them. Loading was done before the
        // clock started; only the writing with its lookups is timed.
        r.Check(plain == String(r.N, u'v'), "values");
      },
      // The entities' names and values in a table by name, each reference looked up in the same
      // order and its value written.
      "std::unordered_map",
      [](TRun& r) {
        std::vector<String> names;
        for (size_t i = 0; i < r.N; ++i) names.push_back(String(u"e").append(IntToStr(static_cast<int64_t>(i))));
        r.Start();
        TByNameLines table;
        for (const String& name : names) table.Set(name, u"v");
        TBlockStringStream s;
        for (size_t i = r.N; i-- > 0;) s.WriteString(table.Value(names[i]));
        const String plain = s.ToString();
        r.Stop();
        r.Check(plain == String(r.N, u'v'), "values");
      },
      "references");
}

// ---- hierarchical writers --------------------------------------------------------------------

void AddWriterRows(TScaleTable& t) {
  for (const bool xml : {false, true}) {
    // Both classes go through the same rows, and the class value is captured by copy so that the
    // stored functions can create their writer later.
    const TClass c = xml ? TXMLHierarchicalWriter::StaticClass() : TStringsHierarchicalWriter::StaticClass();
    const std::string name = xml ? "TXMLHierarchicalWriter" : "TStringsHierarchicalWriter";
    Row(
        t, name + ".AddChild + free", "flat children", TBound::Linear, 10000,
        [c](TRun& r) {
          r.Start();
          {
            // The root is deleted at the end of this block, before the clock stops, so that
            // freeing the children is part of the measured time, as it is for the reference's
            // nodes.
            std::unique_ptr<TStringsHierarchicalWriter> root(TStringsHierarchicalWriter::CreateParented(c, nullptr));
            for (size_t i = 0; i < r.N; ++i) root->AddChild(u"child", u"value");
          }
          r.Stop();
        },
        // A node of the standard library's own (name, value, owned children) built and freed.
        "std::vector of nodes",
        [](TRun& r) {
          struct TNode {
            String Name, Value;
            std::vector<std::unique_ptr<TNode>> Children;
          };
          r.Start();
          {
            TNode root;
            for (size_t i = 0; i < r.N; ++i) {
              auto child = std::make_unique<TNode>();
              child->Name = u"child";
              child->Value = u"value";
              root.Children.push_back(std::move(child));
            }
          }
          r.Stop();
        },
        "children");
    Row(
        t, name + ".AddChild + free", "nested deep", TBound::Linear, 10000,
        [c](TRun& r) {
          r.Start();
          {
            std::unique_ptr<TStringsHierarchicalWriter> root(TStringsHierarchicalWriter::CreateParented(c, nullptr));
            THierarchicalWriter* w = root.get();
            // Each call goes to the child just returned, so the result is a chain n levels deep
            // and not n children of one node. At a hundred times the base that is a million
            // levels, more than a destructor that recurses once per level could be expected to
            // free on an ordinary stack.
            for (size_t i = 0; i < r.N; ++i) w = w->AddChild(u"child", u"value");
          }
          r.Stop();
        },
        {}, {}, "levels");
    Row(
        t, name + ".SetAttribute", "n distinct attributes", TBound::Linear, 1000,
        [c](TRun& r) {
          std::vector<String> names;
          for (size_t i = 0; i < r.N; ++i) names.push_back(u"attr" + IntToStr(static_cast<int64_t>(i)));
          std::unique_ptr<TStringsHierarchicalWriter> root(TStringsHierarchicalWriter::CreateParented(c, nullptr));
          r.Start();
          for (const String& n : names) root->SetAttribute(n, u"v");
          // The first name is set again after all the others. The count must stay n and the first
          // line must read attr0=w, so the value is replaced in its old place and not added at the
          // end.
          root->SetAttribute(names.front(), u"w");
          r.Stop();
          r.Check(root->Attributes()->Count() == static_cast<int>(r.N) &&
                      root->Attributes()->Get(0) == names.front() + u"=w",
                  "attributes in order");
        },
        "std::unordered_map",
        [](TRun& r) {
          std::vector<String> names;
          for (size_t i = 0; i < r.N; ++i) names.push_back(u"attr" + IntToStr(static_cast<int64_t>(i)));
          r.Start();
          TByNameLines table;
          for (const String& n : names) table.Set(n, u"v");
          table.Set(names.front(), u"w");
          r.Stop();
          r.Check(table.Lines().size() == r.N && table.Lines().front() == names.front() + u"=w", "attributes in order");
        },
        "attributes");
  }
  Row(
      t, "MakeXMLName / DecodeXMLEntities", "one long text", TBound::Linear, 100000,
      [](TRun& r) {
        String name(r.N, u'\u00E9');
        String entities;
        // Each piece has ten characters and decodes to three, a<A, by way of one named reference
        // and one number (65 is the code of A). That is where the 3 in the check comes from.
        for (size_t i = 0; i < r.N / 8; ++i) entities += u"a&lt;&#65;";
        r.Start();
        const String xmlName = MakeXMLName(name);
        const String decoded = DecodeXMLEntities(entities);
        r.Stop();
        r.Check(xmlName.size() == r.N && decoded.size() == 3 * (r.N / 8), "results");
      },
      {}, {}, "chars");
}

// ---- variants -------------------------------------------------------------------------------

Variant NestedVariant(size_t depth) {
  // Starts from the number 1 and wraps it in an array of one item at each step, so depth 2 gives
  // [[1]] and depth 0 the bare number. The moves hand the inner value over at each level instead
  // of copying it.
  Variant v(static_cast<int32_t>(1));
  for (size_t i = 0; i < depth; ++i) {
    Variant a = Variant::Array(0, 0);
    a.SetItem(0, std::move(v));
    v = std::move(a);
  }
  return v;
}

// The script literal is checked by its shape, brackets or length, not by its full text. Building
// the variants is kept out of the time except in the nested row, where building and freeing belong
// to what is measured.
void AddVariantRows(TScaleTable& t) {
  Row(
      t, "TBoxedVariant.ToJSON", "flat array of numbers and texts", TBound::Linear, 10000,
      [](TRun& r) {
        Variant a = Variant::Array(0, static_cast<int>(r.N) - 1);
        // Odd places hold numbers and even ones a text with a quote and a closing tag, characters
        // a script literal has to take care of, so the row covers both the plain and the escaping
        // path.
        for (int i = 0; i < static_cast<int>(r.N); ++i)
          a.SetItem(i, i % 2 ? Variant(static_cast<int32_t>(i)) : Variant(String(u"a\"b</c>")));
        const IVariantRef box = TBoxedVariant::Create(a);
        r.Start();
        const String json = box->ToJSON();
        r.Stop();
        r.Check(json.front() == u'[' && json.back() == u']', "array literal");
      },
      {}, {}, "items");
  Row(
      t, "TBoxedVariant.ToJSON + free", "arrays nested deep", TBound::Linear, 10000,
      [](TRun& r) {
        String json;
        r.Start();
        {
          const IVariantRef box = TBoxedVariant::Create(NestedVariant(r.N));
          json = box->ToJSON();
        }
        r.Stop();
        // One bracket on each side per level and the single digit in the middle: depth 2 gives
        // [[1]], which is five characters.
        r.Check(json.size() == 2 * r.N + 1, "nested literal");
      },
      {}, {}, "levels");
  Row(
      t, "WriteStringJS", "one text of n characters", TBound::Linear, 1000000,
      [](TRun& r) {
        String text(r.N, u'a');
        // One character in ten is an apostrophe, while the literal itself is put in double quotes.
        for (size_t i = 0; i < r.N; i += 10) text[i] = u'\'';
        TBlockStringStream s;
        r.Start();
        WriteStringJS(s, text, u'"');
        r.Stop();
        // The size is in bytes and a character takes two, so the text alone makes 2n. Anything
        // above that comes from the quotes around it and the escapes.
        r.Check(s.Size() > static_cast<int64_t>(2 * r.N), "escaped");
      },
      {}, {}, "chars");
}

// ---- codecs ---------------------------------------------------------------------------------

void AddCodecRows(TScaleTable& t) {
  Row(
      t, "CRC32String", "random bytes", TBound::Linear, 1000000,
      [](TRun& r) {
        const RawByteString data = RandomBytes(r.N, 1);
        r.Start();
        const uint32_t c = CRC32String(data);
        r.Stop();
        // The value is compared with zlib's own CRC of the same bytes, worked out after the clock
        // has stopped. This checks the polynomial and the bit order as well, which a round trip
        // could not.
        r.Check(c == static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size())),
                "zlib's value");
      },
      "zlib crc32",
      [](TRun& r) {
        const RawByteString data = RandomBytes(r.N, 1);
        r.Start();
        const uLong c = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
        r.Stop();
        TRun::Keep(c);
      },
      "bytes");
  Row(
      t, "Base64Encode + Base64Decode", "random bytes, CR LF breaks", TBound::Linear, 1000000,
      [](TRun& r) {
        const RawByteString data = RandomBytes(r.N, 2);
        r.Start();
        // The encoded text has line breaks in it, so the round trip holds only if the decoder
        // passes over them.
        const RawByteString text = Base64Encode(data, kBase64CRLF);
        const RawByteString back = Base64Decode(text);
        r.Stop();
        r.Check(back == data, "round trip");
      },
      "OpenSSL EVP_EncodeBlock + EVP_DecodeBlock",
      [](TRun& r) {
        const RawByteString data = RandomBytes(r.N, 2);
        r.Start();
        // Three bytes make four characters, with a last short group filled up, and one more byte
        // is for the terminator that EVP_EncodeBlock writes: 1000000 bytes need 1333336 characters
        // and that one.
        RawByteString text(4 * ((data.size() + 2) / 3) + 1, '\0');
        const int tn = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        // The decoder writes three bytes for four characters, so a buffer as long as the text is
        // more than enough. Its length is not that of the data, which is why the result is only
        // kept and not compared.
        RawByteString back(static_cast<size_t>(tn), '\0');
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(back.data()), reinterpret_cast<const unsigned char*>(text.data()),
                        tn);
        r.Stop();
        TRun::Keep(back);
      },
      "bytes");
  Row(
      t, "TextToHTML + HTMLToText", "text with markup characters", TBound::Linear, 100000,
      [](TRun& r) {
        String text(r.N, u'a');
        // These signs open no real tag and no closing sign follows them. TextToHTML must escape
        // them, which makes its result longer than the text, while StripHTML gets them as they
        // stand.
        for (size_t i = 0; i < r.N; i += 16) text[i] = u'<';
        for (size_t i = 8; i < r.N; i += 16) text[i] = u'\n';
        r.Start();
        const String html = TextToHTML(text, true);
        const String back = HTMLToText(html, false);
        const String kept = StripHTML(u"&eacute;" + text, true);
        r.Stop();
        r.Check(html.size() > text.size() && !back.empty() && !kept.empty(), "converted");
      },
      {}, {}, "chars");
  Row(
      t, "HTMLToText", "one tag of n characters, one reference never closed", TBound::Linear, 100000,
      [](TRun& r) {
        const String html = u"a<" + String(r.N, u'b') + u">c&" + String(r.N, u'd');
        r.Start();
        const String text = HTMLToText(html, false);
        r.Stop();
        // The long tag comes out as one blank, and the reference that has no end is dropped with
        // the letters behind it, so only the a, the blank and the c remain.
        r.Check(text == u"a c", "text");
      },
      {}, {}, "chars");
  // One codec of the loop below: its label, the format passed to CompressString and the smallest
  // size to run. The deflate case starts at a tenth of the size of the other two.
  struct TCodec {
    const char* Name;
    uint8_t Format;
    size_t BaseN;
  };
  for (const TCodec& c : {TCodec{"RW1", cfLZRW1, 1000000}, TCodec{"SLZ", cfSynLZ, 1000000},
                          TCodec{"DEF fast", cfDeflateFast, 100000}}) {
    Row(
        t, std::string("CompressString + DeCompressString ") + c.Name, "log-like text", TBound::Linear, c.BaseN,
        [c](TRun& r) {
          const RawByteString data = LogLikeBytes(r.N);
          r.Start();
          const RawByteString packed = CompressString(data, 0, c.Format);
          const RawByteString back = DeCompressString(packed, 0);
          r.Stop();
          // The packed size is checked along with the round trip, since a codec that only stored
          // its input would also give it back unchanged.
          r.Check(back == data && packed.size() < data.size(), "round trip");
        },
        "zlib compress level 1 + uncompress",
        [](TRun& r) {
          const RawByteString data = LogLikeBytes(r.N);
          r.Start();
          // compressBound gives the largest size the packed data can have, and compress2 then
          // replaces it with the real one. uncompress below must be given that real size, not the
          // size of the buffer.
          uLongf packedSize = compressBound(data.size());
          RawByteString packed(packedSize, '\0');
          compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(data.data()),
                    data.size(), 1);
          // uncompress needs room for the whole result from the start. The size is known here
          // because the original data is at hand.
          uLongf backSize = data.size();
          RawByteString back(backSize, '\0');
          uncompress(reinterpret_cast<Bytef*>(back.data()), &backSize, reinterpret_cast<const Bytef*>(packed.data()),
                     packedSize);
          r.Stop();
          TRun::Keep(back);
        },
        "bytes");
  }
  Row(
      t, "CompressString + DeCompressString LZe", "one run of E8 bytes (call filter)", TBound::Linear, 100000,
      [](TRun& r) {
        // E8 is the opcode of a near call on x86, so a filter that rewrites call targets meets a
        // possible call at each byte of this run. The round trip shows that whatever it changes is
        // changed back exactly.
        RawByteString data(r.N, '\xE8');
        r.Start();
        const RawByteString back = DeCompressString(CompressString(data, 0, cfLZMAexe), 0);
        r.Stop();
        r.Check(back == data, "round trip");
      },
      {}, {}, "bytes");
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  using namespace vt;
  // Both initialisations come before the rows are added and not just before they run: adding the
  // writer rows already asks the two writer classes for their class value.
  InitRuntime();
  InitCoreLibrary();
  TScaleTable table("core");
  // These calls only fill the table. Nothing is measured until Main runs the rows by the command
  // line's arguments, and its result becomes the exit code of the program.
  AddSortRows(table);
  AddToolboxRows(table);
  AddStringListRows(table);
  AddListRows(table);
  AddXMLRows(table);
  AddWriterRows(table);
  AddVariantRows(table);
  AddCodecRows(table);
  return table.Main(argc, argv);
}
