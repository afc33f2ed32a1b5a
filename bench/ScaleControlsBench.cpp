// ScaleControlsBench: the scale bench of the controls, the viewers, the metafile player and the
// text editor (see ScaleSupport.h for the table, the sizes and the bounds): the text editor on
// texts of many lines and of one line, pictures of many records under one clip rectangle and
// under 500, the virtual grid's fill, sorts of every kind, keys, copy and column width, the hex
// viewer and imager over streams of up to 200 MB, the combo box of the filters and a tree view over
// a source of its own. Every row runs offscreen in a child process of its own, which starts the
// widget set itself (the table forks before anything of Qt exists), beside a Qt widget or a plain
// loop doing the same work (QScintilla alone for the editor, QPainter for the pictures,
// std::stable_sort for the sorts, QComboBox for the combo box).
//
//     build-rel/bench/bench_ScaleControlsBench [--filter=text] [--scale=f] [--sizes=k] [--timeout=s]
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFontMetrics>
#include <QImage>
#include <QKeyEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QTreeView>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>

#include "Libraries/CFastComboBox.h"
#include "Libraries/CIVirtualGrid.h"
#include "Libraries/CInteractiveTreeView.h"
#include "Libraries/CoreLibrary.h"
#include "Libraries/Strings.h"
#include "Libraries/UStdDlgs.h"
#include "ScaleSupport.h"
#include "app/AnalyzerLibraries.h"
#include "app/FHexImager.h"
#include "app/FHexView.h"
#include "app/FSearchReplaceForm.h"
#include "app/FTextEdit.h"
#include "platform/gui/Clipbrd.h"
#include "platform/gui/Forms.h"
#include "platform/gui/Graphics.h"
#include "platform/gui/Metafile.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Locale.h"
#include "platform/rtl/MainThread.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"
#include "tests/gui/EmfWriting.h"
#include "tools/WindowDriving.h"

#define slots Q_SLOTS
#define signals Q_SIGNALS
#include <Qsci/qsciscintilla.h>
#undef slots
#undef signals

namespace vt {
namespace {

using bench::scale::TBound;
using bench::scale::TRow;
using bench::scale::TRun;

// The libraries and the application object, once per child process.
void StartGui() {
  static bool started = false;
  if (started) return;
  started = true;
  static int argc = 1;
  static char name[] = "bench_ScaleControlsBench";
  static char* argv[] = {name, nullptr};
  StartAnalyzerLibraries(argc, argv);
  SetSilentDialogs(true);
  // The offscreen platform says at every window it shows that it cannot raise it or pass on its
  // size hints: noise between the table's lines.
  static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (previous) previous(type, context, message);
  });
}

// ---- the text editor

// A text of about n characters: lines of 60 to 90 characters (an accented letter in each, so that
// no line is plain ASCII) with CR LF breaks, or one line when `oneLine`. The word "needle" stands
// at `needleAt` (a fraction of the text) when that is not negative.
String EditorText(size_t n, bool oneLine, double needleAt = -1) {
  static const char16_t* const kWords[] = {u"erreur", u"d\u00E9lai", u"connexion", u"module", u"adresse", u"valeur", u"trace"};
  String s;
  s.reserve(n + 16);
  size_t lineStart = 0, k = 0;
  const size_t needle = needleAt < 0 ? String::npos : static_cast<size_t>(needleAt * static_cast<double>(n));
  while (s.size() < n) {
    if (needle != String::npos && s.size() >= needle && s.find(u"needle") == String::npos) s += u"needle ";
    s += kWords[k++ % 7];
    s += u' ';
    if (!oneLine && s.size() - lineStart > 60 + k % 31) {
      s += u"\r\n";
      lineStart = s.size();
    }
  }
  return s;
}

TTextEdit* OpenEditor(const String& text) {
  StartGui();
  TTextEdit* form = TextEditForm();
  form->SetupEditor(text, u"details.txt");
  form->Show();
  drive::Pump();
  return form;
}

QsciScintilla* OpenScintilla(const String& text) {
  StartGui();
  auto* e = new QsciScintilla();
  e->setUtf8(true);
  e->resize(934, 600);
  e->show();
  const std::string bytes = ToUTF8(text);
  e->SendScintilla(QsciScintillaBase::SCI_SETTEXT, 0UL, bytes.c_str());
  drive::Pump();
  return e;
}

void TypeKeys(QWidget* w, int count, const std::function<void()>& idle) {
  for (int i = 0; i < count; ++i) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QStringLiteral("x"));
    QApplication::sendEvent(w, &release);
    QApplication::processEvents();
    if (idle) idle();
  }
}

constexpr int kKeys = 10;

void AddEditorRows(bench::scale::TScaleTable& table) {
  for (const bool oneLine : {false, true}) {
    const std::string shape = oneLine ? "one line" : "lines of 60-90";
    const size_t base = oneLine ? 50000 : 200000;
    table.Add({"TTextEdit load (SetupEditor)", shape, TBound::Linear, base,
               [oneLine](TRun& r) {
                 const String text = EditorText(r.N, oneLine);
                 StartGui();
                 TTextEdit* form = TextEditForm();
                 r.Start();
                 form->SetupEditor(text, u"details.txt");
                 r.Stop();
                 r.Check(form->SynEdit->TextLength() == static_cast<int32_t>(text.size()), "length");
               },
               "QScintilla SCI_SETTEXT + GOTOPOS",
               [oneLine](TRun& r) {
                 const String text = EditorText(r.N, oneLine);
                 StartGui();
                 QsciScintilla e;
                 e.setUtf8(true);
                 r.Start();
                 const std::string bytes = ToUTF8(text);
                 e.SendScintilla(QsciScintillaBase::SCI_SETTEXT, 0UL, bytes.c_str());
                 e.SendScintilla(QsciScintillaBase::SCI_GOTOPOS, 0UL);
                 r.Stop();
               },
               "chars"});
    // Keys typed at the end, each with the window's idle pass: one key costs our code the same at
    // any size of the text, so the keys on 100 times the text stay within a linear bound only when
    // no key walks the text. On one line the editor itself lays the whole line out again at every
    // key (about a quarter of a second a key per megabyte here, QScintilla alone as much): two keys
    // there, so that the row measures at 5 MB within the time limit also on a loaded machine.
    const int keys = oneLine ? 2 : kKeys;
    table.Add({"TTextEdit type " + std::to_string(keys) + " keys at the end + UpdateActions", shape, TBound::Linear, base,
               [oneLine, keys](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->SynEdit->SetCaretPos(form->SynEdit->TextLength());
                 form->UpdateActions();
                 r.Start();
                 TypeKeys(form->SynEdit->Widget(), keys, [form] { form->UpdateActions(); });
                 r.Stop();
                 r.Check(form->SynEdit->TextLength() == static_cast<int32_t>(EditorText(r.N, oneLine).size()) + keys, "typed");
               },
               "QScintilla keys",
               [oneLine, keys](TRun& r) {
                 QsciScintilla* e = OpenScintilla(EditorText(r.N, oneLine));
                 e->SendScintilla(QsciScintillaBase::SCI_DOCUMENTEND);
                 r.Start();
                 TypeKeys(e, keys, nullptr);
                 r.Stop();
                 delete e;
               },
               "chars"});
    // The window's idle pass (the action states) with the caret at the end: it looks at the caret
    // and the selection only, so it costs the same at any size of the text.
    table.Add({"TTextEdit 100 idle passes (UpdateActions), caret at the end", shape, TBound::Constant, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->SynEdit->SetCaretPos(form->SynEdit->TextLength());
                 // One pass untimed: the first after the load meets caches the load has filled,
                 // which costs more the larger the text.
                 form->UpdateActions();
                 r.Start();
                 for (int i = 0; i < 100; ++i) form->UpdateActions();
                 r.Stop();
                 r.Check(!form->ACCopy->Enabled(), "no selection");
               },
               "", nullptr, "chars"});
    // The same with the whole text selected and the search dialog open: its action states look at
    // the selection, which is not copied to learn that it is not the search text.
    table.Add({"TTextEdit 100 idle passes, all selected, replace dialog open", shape, TBound::Constant, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->SynEdit->SetSelection(0, form->SynEdit->TextLength(), 0);
                 // The replace dialog is modal: the passes run inside its loop, which they close.
                 QueueToMainThread([form, &r] {
                   TSearchReplaceForm* dialog = form->SearchReplaceForm();
                   dialog->EDSearch->SetText(u"module");
                   dialog->EDReplace->SetText(u"unit");
                   r.Start();
                   for (int i = 0; i < 100; ++i) {
                     form->UpdateActions();
                     dialog->UpdateActions();
                   }
                   r.Stop();
                   r.Check(dialog->ACReplaceAll->Enabled() && !dialog->ACReplace->Enabled(), "replace-all only");
                   dialog->ACExit->Execute();
                 });
                 form->ACReplaceExecute(nullptr);
               },
               "", nullptr, "chars"});
    for (const bool backwards : {false, true}) {
      for (const bool far : {false, true}) {
        // The caret in the middle; the match 2,000 characters away (near) or at the far end.
        const double needle = backwards ? (far ? 0.0 : -1) : (far ? 0.999 : -1);
        const std::string name = std::string("TTextEdit find ") + (backwards ? "backwards" : "next") +
                                 (far ? ", match at the far end" : ", match 2000 chars away");
        table.Add({name, shape, far ? TBound::Linear : TBound::Constant, base,
                   [oneLine, backwards, far, needle](TRun& r) {
                     String text = EditorText(r.N, oneLine, needle);
                     const size_t middle = text.size() / 2;
                     if (!far) text.replace(backwards ? middle - 2000 : middle + 2000, 6, u"needle");
                     TTextEdit* form = OpenEditor(text);
                     form->ACSearchExecute(nullptr);
                     TSearchReplaceForm* dialog = form->SearchReplaceForm();
                     dialog->EDSearch->SetText(u"needle");
                     dialog->RBSearchUpward->SetChecked(backwards);
                     form->SynEdit->SetCaretPos(static_cast<int32_t>(middle));
                     r.Start();
                     if (backwards)
                       dialog->ACSearchExecute(nullptr);
                     else
                       form->ACSearchNextExecute(nullptr);
                     form->UpdateActions();
                     r.Stop();
                     r.Check(form->SynEdit->SelText() == u"needle", "found");
                   },
                   "QScintilla findFirst",
                   [oneLine, backwards, far, needle](TRun& r) {
                     String text = EditorText(r.N, oneLine, needle);
                     const size_t middle = text.size() / 2;
                     if (!far) text.replace(backwards ? middle - 2000 : middle + 2000, 6, u"needle");
                     QsciScintilla* e = OpenScintilla(text);
                     const long at = static_cast<long>(ToUTF8(text.substr(0, middle)).size());
                     e->SendScintilla(QsciScintillaBase::SCI_GOTOPOS, static_cast<unsigned long>(at));
                     r.Start();
                     const bool found = e->findFirst(QStringLiteral("needle"), false, false, false, true, !backwards);
                     r.Stop();
                     r.Check(found, "found");
                     delete e;
                   },
                   "chars"});
      }
    }
    table.Add({"TTextEdit replace all (a word of each ten)", shape, TBound::Linear, base,
               [oneLine](TRun& r) {
                 TTextEdit* form = OpenEditor(EditorText(r.N, oneLine));
                 form->ACSearchExecute(nullptr);
                 TSearchReplaceForm* dialog = form->SearchReplaceForm();
                 dialog->EDSearch->SetText(u"module");
                 dialog->EDReplace->SetText(u"unit");
                 dialog->CBPromptReplace->SetChecked(false);
                 dialog->CBCaseSensitive->SetChecked(true);
                 dialog->RBEntireScope->SetChecked(true);
                 r.Start();
                 dialog->ACReplaceAllExecute(nullptr);
                 form->UpdateActions();
                 r.Stop();
                 r.Check(form->SynEdit->EditorText().find(u"module") == String::npos, "replaced");
               },
               "linear pass + SCI_SETTEXT",
               [oneLine](TRun& r) {
                 const String text = EditorText(r.N, oneLine);
                 QsciScintilla* e = OpenScintilla(text);
                 r.Start();
                 // What a replace-all must do at least: a new text made in one pass, given to the editor.
                 String out;
                 out.reserve(text.size());
                 for (size_t at = 0;;) {
                   const size_t next = text.find(u"module", at);
                   out.append(text, at, next == String::npos ? String::npos : next - at);
                   if (next == String::npos) break;
                   out += u"unit";
                   at = next + 6;
                 }
                 const std::string bytes = ToUTF8(out);
                 e->SendScintilla(QsciScintillaBase::SCI_SETTEXT, 0UL, bytes.c_str());
                 r.Stop();
                 delete e;
               },
               "chars"});
  }
}

// ---- metafiles

// Pictures are played at the largest size shown, 2896 x 2896 pixels, one unit a pixel.
constexpr int kSide = 2896;

// Clip a picture's records to: the whole picture (one rectangle), or the picture less 500 columns
// of one pixel (501 rectangles, each crossing every row).
void ClipRecords(emf_writing::TEmfWriter& w, bool columns) {
  using namespace emf_writing;
  if (!columns) {
    w.Rec(EMR_INTERSECTCLIPRECT, {0, 0, kSide, kSide});
    return;
  }
  for (int i = 1; i <= 500; ++i) w.Rec(EMR_EXCLUDECLIPRECT, {i * 5, 0, i * 5 + 1, kSide});
}
// Reads and plays a picture as a metafile graphic does, on an image of the largest size shown.
void PlayPicture(TRun& r, const RawByteString& data) {
  StartGui();
  QImage image(kSide, kSide, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  r.Start();
  const TMetafileInfo info = ReadMetafileInfo(data);
  PlayMetafile(p, data, QRect(0, 0, info.Width, info.Height));
  r.Stop();
  r.Check(info.Width == kSide, "shown at its size");
}

// The reference: QPainter drawing the same n items on the same image, with no clip, no budget.
void PaintPicture(TRun& r, const std::function<void(QPainter&, size_t)>& draw) {
  StartGui();
  QImage image(kSide, kSide, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter p(&image);
  r.Start();
  draw(p, r.N);
  r.Stop();
}

void AddMetafileRows(bench::scale::TScaleTable& table) {
  using namespace emf_writing;
  for (const bool columns : {false, true}) {
    const std::string shape = columns ? "under 500 excluded columns" : "under one clip rectangle";
    // Fills of the whole picture (600 under the columns took 98 s): a play pays for what its fills
    // cost and leaves out what passes its budget.
    table.Add({"PlayMetafile fills of the whole picture", shape, TBound::Linear, 20,
               [columns](TRun& r) {
                 TEmfWriter w;
                 SolidBrush(w, 1, kRGBRed).Rec(EMR_SELECTOBJECT, {kNullPen});
                 ClipRecords(w, columns);
                 for (size_t i = 0; i < r.N; ++i) w.Rec(EMR_RECTANGLE, {0, 0, kSide + 1, kSide + 1});
                 PlayPicture(r, w.Finish(kSide, kSide));
               },
               "QPainter fillRect, no clip",
               [](TRun& r) {
                 PaintPicture(r, [](QPainter& p, size_t n) {
                   for (size_t i = 0; i < n; ++i) p.fillRect(QRect(0, 0, kSide, kSide), Qt::red);
                 });
               },
               "records"});
    // Texts across the picture: two letters 100 pixels high (glyphs filled as shapes), and a
    // hundred letters 12 pixels high at their own advances (glyphs of the platform's cache).
    const struct {
      const char* name;
      std::u16string letters;
      int height, width;
      size_t yStep, base;
    } texts[] = {{"PlayMetafile texts of two letters", u"WM", 100, 200, 61, 1000},
                 {"PlayMetafile texts of 100 small letters", std::u16string(100, u'e'), 12, 700, 13, 100}};
    for (const auto& t : texts) {
      const auto at = [t](size_t i) {
        return QPoint(static_cast<int>(i * 97 % static_cast<size_t>(kSide - t.width)),
                      static_cast<int>(i * t.yStep % static_cast<size_t>(kSide - t.height)));
      };
      table.Add({t.name, shape, TBound::Linear, t.base,
                 [columns, t, at](TRun& r) {
                   TEmfWriter w;
                   w.Raw(FontRecord(1, -t.height, 400)).Rec(EMR_SELECTOBJECT, {1}).Rec(EMR_SETBKMODE, {1});
                   ClipRecords(w, columns);
                   const std::u16string& letters = t.letters;
                   // Advances given only to the long text (a short one may go without).
                   const std::vector<int32_t> dx(letters.size() > 2 ? letters.size() : 0, 7);
                   for (size_t i = 0; i < r.N; ++i) w.Raw(TextRecord(at(i).x(), at(i).y(), letters, dx));
                   PlayPicture(r, w.Finish(kSide, kSide));
                 },
                 "QPainter drawText, no clip",
                 [t, at](TRun& r) {
                   PaintPicture(r, [t, at](QPainter& p, size_t n) {
                     QFont f;
                     f.setPixelSize(t.height);
                     p.setFont(f);
                     const QString letters = QString::fromStdU16String(t.letters);
                     for (size_t i = 0; i < n; ++i) p.drawText(at(i) + QPoint(0, t.height * 4 / 5), letters);
                   });
                 },
                 "records"});
    }
    // A small bitmap stretched over the whole picture.
    table.Add({"PlayMetafile bitmaps stretched over the picture", shape, TBound::Linear, 10,
               [columns](TRun& r) {
                 TEmfWriter w;
                 ClipRecords(w, columns);
                 const RawByteString blt = StretchDibRecord(0, 0, kSide, kSide, Dib2x2());
                 for (size_t i = 0; i < r.N; ++i) w.Raw(blt);
                 PlayPicture(r, w.Finish(kSide, kSide));
               },
               "QPainter drawImage, no clip",
               [](TRun& r) {
                 PaintPicture(r, [](QPainter& p, size_t n) {
                   QImage small(2, 2, QImage::Format_RGB32);
                   small.fill(Qt::green);
                   for (size_t i = 0; i < n; ++i) p.drawImage(QRect(0, 0, kSide, kSide), small);
                 });
               },
               "records"});
    // One poly-line of n points zigzagging across the picture, with a pen 20 pixels wide.
    table.Add({"PlayMetafile one wide poly-line", shape, TBound::Linear, 10000,
               [columns](TRun& r) {
                 TEmfWriter w;
                 w.Rec(EMR_CREATEPEN, {1, 0, 20, 0, kRGBBlue}).Rec(EMR_SELECTOBJECT, {1});
                 ClipRecords(w, columns);
                 const auto n = static_cast<uint32_t>(r.N);
                 RawByteString poly;
                 for (uint32_t v : {uint32_t{EMR_POLYLINE16}, 28 + 4 * n, 0u, 0u, uint32_t(kSide), uint32_t(kSide), n}) Put32(poly, v);
                 for (uint32_t i = 0; i < n; ++i) {
                   Put16(poly, static_cast<uint16_t>(i * 37 % kSide));
                   Put16(poly, static_cast<uint16_t>(i % 2 ? kSide - 1 : 0));
                 }
                 PlayPicture(r, w.Raw(poly).Finish(kSide, kSide));
               },
               "QPainter drawPolyline, no clip",
               [](TRun& r) {
                 PaintPicture(r, [](QPainter& p, size_t n) {
                   QPolygon line;
                   for (size_t i = 0; i < n; ++i) line << QPoint(static_cast<int>(i * 37 % kSide), i % 2 ? kSide - 1 : 0);
                   p.setPen(QPen(Qt::blue, 20));
                   p.drawPolyline(line);
                 });
               },
               "points"});
  }
  // Lines across the picture, in turn down and across, one and 40 pixels wide, under 1,020
  // excluded columns (1,021 rectangles: the most a region keeps). The platform cuts each row of a
  // stroke by the rectangles it crosses, at most one for each pixel of the stroke, for tens of
  // nanoseconds each: the stroke budget bounds that work too, and a play stays well within its
  // time however many lines the picture holds.
  const auto lineAt = [](size_t i, TEmfWriter& w) {
    const int at = static_cast<int>(i * 37 % kSide);
    const bool down = i % 2 == 0;
    w.Rec(EMR_SELECTOBJECT, {i % 4 < 2 ? 1 : 2});
    w.Rec(EMR_MOVETOEX, {down ? at : 0, down ? 0 : at}).Rec(EMR_LINETO, {down ? at : kSide, down ? kSide : at});
  };
  table.Add({"PlayMetafile lines across the picture", "under 1,020 excluded columns", TBound::Linear, 200,
             [lineAt](TRun& r) {
               TEmfWriter w;
               w.Rec(EMR_CREATEPEN, {1, 0, 1, 0, kRGBBlue}).Rec(EMR_CREATEPEN, {2, 0, 40, 0, kRGBRed});
               for (int i = 1; i <= 1020; ++i) w.Rec(EMR_EXCLUDECLIPRECT, {i * 2, 0, i * 2 + 1, kSide});
               for (size_t i = 0; i < r.N; ++i) lineAt(i, w);
               PlayPicture(r, w.Finish(kSide, kSide));
             },
             "QPainter drawLine, no clip",
             [](TRun& r) {
               PaintPicture(r, [](QPainter& p, size_t n) {
                 for (size_t i = 0; i < n; ++i) {
                   const int at = static_cast<int>(i * 37 % kSide);
                   p.setPen(QPen(i % 4 < 2 ? Qt::blue : Qt::red, i % 4 < 2 ? 1 : 40));
                   if (i % 2 == 0) p.drawLine(at, 0, at, kSide);
                   else p.drawLine(0, at, kSide, at);
                 }
               });
             },
             "lines"});
}

void PressKey(QWidget* w, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(w, &release);
}

// 20 Page Down from the top on a view shown, each with its repaint: a page costs the same at any
// count of lines.
void PageDown20(TRun& r, QWidget* w) {
  w->repaint();
  r.Start();
  for (int k = 0; k < 20; ++k) {
    PressKey(w, Qt::Key_PageDown);
    w->repaint();
  }
  r.Stop();
}

// A view shown, then End, Home, 20 Page Down and select all, each repainted, with the peak counted
// from before the show: what showing, painting and scrolling hold beyond the rows themselves. The
// view lays out and paints only the rows it shows, so that is its pixels (a fixed part) and its
// list of the visible rows: a pointer a row, and up to two and a half while the list grows (by
// half again, copied).
constexpr double kShownBytesPerRow = 32;

void ShowScrollSelectAll(TRun& r, const std::function<void()>& show, TInteractiveTreeView* view) {
  r.Start();
  show();
  QWidget* w = view->Widget();
  for (const Qt::Key key : {Qt::Key_End, Qt::Key_Home}) {
    PressKey(w, key);
    w->repaint();
  }
  for (int k = 0; k < 20; ++k) {
    PressKey(w, Qt::Key_PageDown);
    w->repaint();
  }
  view->SelectAll();
  w->repaint();
  r.Stop();
}

// ---- the virtual grid

// The columns of the grid's lines, one a kind of sort: a time as data (with an image index), a
// number, a date, a word and a number, HTML text, an HTML number, separated fields.
enum TGridColumn { gcData, gcNumber, gcDate, gcWord, gcHTML, gcHTMLNumber, gcSeparated, kGridColumns };

const char16_t* const kGridWords[] = {u"Orvandel", u"kelda", u"Sync", u"importer", u"\u00E9tat", u"Agent", u"zeta", u"beta"};

// A small generator of numbers from a seed (splitmix64): cheap to start at every cell, so the fill
// rows time the grid, not the making of their input.
struct TCellRandom {
  uint64_t State;
  explicit TCellRandom(uint64_t seed) : State(seed) {}
  uint32_t operator()() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
};

// One cell of line `i` (the same text for the same i and column in every run).
void FillGridCell(TIVirtualGridLine* line, size_t i, int column) {
  TCellRandom random(i * 7 + static_cast<size_t>(column));
  const String word = kGridWords[random() % 8];
  switch (column) {
    case gcData:
      line->SetCellData(gcData, 3'900'000'000'000 + static_cast<int64_t>(random() % 2'000'000'000));
      line->SetCellImageIndex(gcData, static_cast<int32_t>(random() % 20));
      break;
    case gcNumber: line->SetCellCaption(gcNumber, IntToStr(static_cast<int64_t>(random() % 1000000)) + u".5"); break;
    case gcDate: line->SetCellCaption(gcDate, DateTimeToStr(40000 + static_cast<double>(random() % 10000000) / 1000)); break;
    case gcWord: line->SetCellCaption(gcWord, word + u" " + IntToStr(static_cast<int64_t>(random() % 100000))); break;
    case gcHTML: line->SetCellCaption(gcHTML, u"<b>" + word + u"</b> " + IntToStr(static_cast<int64_t>(random() % 1000))); break;
    case gcHTMLNumber: line->SetCellCaption(gcHTMLNumber, u"<i>" + IntToStr(static_cast<int64_t>(random() % 100000)) + u"</i>"); break;
    case gcSeparated:
      line->SetCellCaption(gcSeparated, IntToStr(static_cast<int64_t>(random() % 100)) + u";" +
                                            IntToStr(static_cast<int64_t>(random() % 100)) + u";" + word);
      break;
    default: break;
  }
}

// A grid of n lines on a form of 1280 x 800, every cell filled, or only those of `column`. The
// form and its grid go with the fixture: a run leaves nothing for the next one in its child (the
// short rows run their body sixteen times in one process).
struct TGrid {
  TForm* Form = nullptr;
  TIVirtualGrid* Grid = nullptr;
  TGrid(const TGrid&) = delete;
  TGrid& operator=(const TGrid&) = delete;
  ~TGrid() { delete Form; }
  TGrid(size_t n, int column = -1) {
    StartGui();
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, 1300, 820);
    Grid = new TIVirtualGrid(Form);
    Grid->SetParent(Form);
    Grid->SetBounds(0, 0, 1280, 800);
    Grid->SetPPIOverride(96);
    for (int c = 0; c < kGridColumns; ++c) Grid->Columns()->Add(u"Column " + IntToStr(c), 150);
    Grid->Column(gcData)->SetOnCellCompare([](TIVirtualGridCell* a, TIVirtualGridCell* b) {
      return a->Data() < b->Data() ? -1 : a->Data() > b->Data() ? 1 : 0;
    });
    Fill(n, column);
  }
  void Fill(size_t n, int column) {
    Grid->BeginUpdate();
    for (size_t i = 0; i < n; ++i) {
      TIVirtualGridLine* line = Grid->Lines()->Add();
      line->SetTag(static_cast<int64_t>((i * 2654435761u) % 1000003));
      for (int c = 0; c < kGridColumns; ++c)
        if (column < 0 || c == column) FillGridCell(line, i, c);
    }
    Grid->EndUpdate();
  }
  void Show() {
    Form->Show();
    drive::Pump();
    Grid->Widget()->repaint();
  }
  std::vector<TIVirtualGridLine*> Lines() const {
    std::vector<TIVirtualGridLine*> v;
    for (TObject* o : Grid->Lines()->ConstLineList()) v.push_back(static_cast<TIVirtualGridLine*>(o));
    return v;
  }
  // The lines written back in this order and relinked, as the grid's sort leaves them.
  void Store(const std::vector<TIVirtualGridLine*>& v) {
    TObjectList* list = Grid->Lines()->LineList();
    for (size_t i = 0; i < v.size(); ++i) list->SetItems(static_cast<int>(i), v[i]);
    Grid->Lines()->RelinkLines();
  }
};

const String& GridCaption(const TIVirtualGridLine* line, int column) {
  static const String empty;
  const TIVirtualGridCell* cell = line->CellIfAny(column);
  return cell ? cell->Caption() : empty;
}

// std::stable_sort of the lines on keys made once, then written back: what the grid's sort of a
// kind does at the least.
template <class Key, class Less>
void StableSortLines(TRun& r, TGrid& g, const std::function<Key(TIVirtualGridLine*)>& keyOf, Less less) {
  std::vector<TIVirtualGridLine*> lines = g.Lines();
  r.Start();
  std::vector<std::pair<Key, TIVirtualGridLine*>> keyed;
  keyed.reserve(lines.size());
  for (TIVirtualGridLine* l : lines) keyed.emplace_back(keyOf(l), l);
  std::stable_sort(keyed.begin(), keyed.end(), [&less](const auto& a, const auto& b) { return less(a.first, b.first); });
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = keyed[i].second;
  g.Store(lines);
  r.Stop();
}

void AddGridRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 10000;
  table.Add({"TIVirtualGrid fill (Add, seven cells a line, in one update)", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TGrid g(0);
               r.Start();
               g.Fill(r.N, -1);
               r.Stop();
               r.Check(g.Grid->RowCount() == static_cast<int32_t>(r.N), "filled");
             },
             "std::vector of seven Strings a line",
             [](TRun& r) {
               StartGui();
               r.Start();
               std::vector<std::array<String, kGridColumns>> rows(r.N);
               for (size_t i = 0; i < r.N; ++i) {
                 TCellRandom random(i);
                 for (int c = 0; c < kGridColumns; ++c) rows[i][static_cast<size_t>(c)] = kGridWords[random() % 8] + IntToStr(static_cast<int64_t>(random()));
               }
               r.Stop();
               TRun::Keep(rows);
             },
             "lines"});
  using TKeyLess = std::function<void(TRun&, TGrid&)>;
  const auto text = [](int column, int (*compare)(StringView, StringView)) -> TKeyLess {
    return [column, compare](TRun& r, TGrid& g) {
      StableSortLines<const TIVirtualGridLine*>(r, g, [](TIVirtualGridLine* l) { return l; },
                                                [column, compare](const TIVirtualGridLine* a, const TIVirtualGridLine* b) {
                                                  return compare(GridCaption(a, column), GridCaption(b, column)) < 0;
                                                });
    };
  };
  const auto number = [](double (TIVGLineSortHelper::*need)(TIVirtualGridLine*) const, int column) -> TKeyLess {
    return [need, column](TRun& r, TGrid& g) {
      TIVGLineSortHelper helper;
      helper.ColumnIndex = column;
      StableSortLines<double>(r, g, [&helper, need](TIVirtualGridLine* l) { return (helper.*need)(l); }, std::less<double>());
    };
  };
  const auto integer = [](std::function<int64_t(TIVirtualGridLine*)> keyOf) -> TKeyLess {
    return [keyOf](TRun& r, TGrid& g) { StableSortLines<int64_t>(r, g, keyOf, std::less<int64_t>()); };
  };
  const auto html = [](int (*compare)(StringView, StringView)) -> TKeyLess {
    return [compare](TRun& r, TGrid& g) {
      TIVGLineSortHelper helper;
      helper.ColumnIndex = gcHTML;
      StableSortLines<String>(r, g, [&helper](TIVirtualGridLine* l) { return helper.NeedHTMLText(l); },
                              [compare](const String& a, const String& b) { return compare(a, b) < 0; });
    };
  };
  const struct {
    const char* name;
    TITVSortKind kind;
    int column;
    TKeyLess reference;
  } sorts[] = {
      {"iskText", iskText, gcWord, text(gcWord, CompareTextFast)},
      {"iskNumeric", iskNumeric, gcNumber, number(&TIVGLineSortHelper::NeedNumeric, gcNumber)},
      {"iskDateTime", iskDateTime, gcDate, number(&TIVGLineSortHelper::NeedDateTime, gcDate)},
      // The grid reads each caption as a date, a number and a version once: so does the reference.
      {"iskSmartText", iskSmartText, gcWord,
       [](TRun& r, TGrid& g) {
         StableSortLines<TSmartTextKey>(r, g, [](TIVirtualGridLine* l) { return SmartTextKey(GridCaption(l, gcWord)); },
                                        [](const TSmartTextKey& a, const TSmartTextKey& b) { return SmartCompareKeys(a, b) < 0; });
       }},
      {"iskTag", iskTag, gcData, integer([](TIVirtualGridLine* l) { return l->Tag(); })},
      {"iskData", iskData, gcData, integer([](TIVirtualGridLine* l) { return l->CellData(gcData); })},
      {"iskCustom", iskCustom, gcData, integer([](TIVirtualGridLine* l) { return l->CellData(gcData); })},
      {"iskImageIndex", iskImageIndex, gcData, integer([](TIVirtualGridLine* l) { return int64_t{l->CellImageIndex(gcData)}; })},
      {"iskHTMLText", iskHTMLText, gcHTML, html(CompareTextFast)},
      {"iskHTMLNumeric", iskHTMLNumeric, gcHTMLNumber, number(&TIVGLineSortHelper::NeedHTMLNumeric, gcHTMLNumber)},
      {"iskHTMLSmartText", iskHTMLSmartText, gcHTML, html(SmartCompareText)},
      {"iskSeparatedText", iskSeparatedText, gcSeparated, text(gcSeparated, CompareSeparatedText)},
  };
  for (const auto& sort : sorts) {
    table.Add({std::string("TIVirtualGrid sort ") + sort.name, "random", TBound::NLogN, kBase,
               [kind = sort.kind, column = sort.column](TRun& r) {
                 TGrid g(r.N, column);
                 auto* browser = static_cast<TATBVirtualGrid*>(g.Grid->Browser());
                 browser->GoToNode(nullptr);
                 r.Start();
                 browser->Sort(column, kind, 0);
                 r.Stop();
               },
               "std::stable_sort on keys",
               [column = sort.column, reference = sort.reference](TRun& r) {
                 TGrid g(r.N, column);
                 reference(r, g);
               },
               "lines"});
  }
  // Keys on a grid shown: End from the top, then Home, each with its repaint; the view keeps its
  // list of the visible lines while they do not change, so a key costs the same at any count.
  table.Add({"TIVirtualGrid End then Home, each repainted", "random", TBound::Constant, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               g.Show();
               QWidget* w = g.Grid->Widget();
               r.Start();
               for (const Qt::Key key : {Qt::Key_End, Qt::Key_Home}) {
                 PressKey(w, key);
                 w->repaint();
               }
               r.Stop();
               r.Check(g.Grid->SelectedIndex() == 0, "at the top");
             },
             "", nullptr, "lines"});
  table.Add({"TIVirtualGrid 20 Page Down, each repainted", "random", TBound::Constant, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               g.Show();
               PageDown20(r, g.Grid->Widget());
               r.Check(g.Grid->SelectedIndex() > 20, "moved");
             },
             "", nullptr, "lines"});
  // Ctrl+A on a grid shown: every line marked (each mark tells the list), the count kept, and
  // the view repainted once.
  table.Add({"TIVirtualGrid select all, repainted", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               g.Show();
               r.Start();
               g.Grid->SelectAll();
               g.Grid->Widget()->repaint();
               r.Stop();
               r.Check(g.Grid->Lines()->SelectedCount() == static_cast<int32_t>(r.N), "all selected");
             },
             "a mark set on every line", [](TRun& r) {
               TGrid g(r.N);
               const std::vector<TIVirtualGridLine*> lines = g.Lines();
               std::vector<char> marks(lines.size());
               r.Start();
               for (size_t i = 0; i < lines.size(); ++i) marks[i] = lines[i]->Visible();
               r.Stop();
               TRun::Keep(marks);
             },
             "lines"});
  table.Add({"TIVirtualGrid shown, memory per line", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               ShowScrollSelectAll(r, [&g] { g.Show(); }, g.Grid);
               r.Check(g.Grid->Lines()->SelectedCount() == static_cast<int32_t>(r.N), "all selected");
             },
             "", nullptr, "lines", kShownBytesPerRow});
  table.Add({"TIVirtualGrid copy all lines to the clipboard", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               g.Grid->SelectAll();
               r.Start();
               g.Grid->DoCopyLineToClipboard(nullptr);
               r.Stop();
               r.Check(Clipboard()->AsText().size() > r.N * 50, "copied");
             },
             "the same text joined, set on QClipboard",
             [](TRun& r) {
               TGrid g(r.N);
               const std::vector<TIVirtualGridLine*> lines = g.Lines();
               r.Start();
               QString text;
               for (TIVirtualGridLine* l : lines) {
                 for (int c = 0; c < kGridColumns; ++c) {
                   if (c) text += QLatin1Char('\t');
                   text += QLatin1Char('"') + ToQString(GridCaption(l, c)) + QLatin1Char('"');
                 }
                 text += QStringLiteral("\r\n");
               }
               QApplication::clipboard()->setText(text);
               r.Stop();
             },
             "lines"});
  table.Add({"TIVirtualGrid ComputeAutoColumnWidth of the word column", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TGrid g(r.N);
               r.Start();
               const int32_t width = g.Grid->ComputeAutoColumnWidth(gcWord);
               r.Stop();
               r.Check(width > 20, "measured");
             },
             "QFontMetrics of every caption",
             [](TRun& r) {
               TGrid g(r.N);
               const std::vector<TIVirtualGridLine*> lines = g.Lines();
               r.Start();
               const QFontMetrics metrics(QApplication::font());
               int width = 0;
               for (TIVirtualGridLine* l : lines) width = std::max(width, metrics.horizontalAdvance(ToQString(GridCaption(l, gcWord))));
               r.Stop();
               TRun::Keep(width);
             },
             "lines"});
}

// ---- the hex viewer and the hex imager

// A stream of n bytes, each its offset's low byte.
std::unique_ptr<TMemoryStream> HexStream(size_t n) {
  auto m = std::make_unique<TMemoryStream>();
  m->SetSize(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) m->Memory()[i] = static_cast<uint8_t>(i);
  return m;
}

void AddHexRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 2'000'000;
  // The viewer reads only the lines of its page: opening a stream, moving to its last line and
  // paging by keys cost the same at any size.
  table.Add({"THexView Execute, painted", "bytes", TBound::Constant, kBase,
             [](TRun& r) {
               const auto stream = HexStream(r.N);
               StartGui();
               // Freed before its stream, so that no run leaves a window behind for the next.
               const std::unique_ptr<THexView> view(new THexView(nullptr));
               r.Start();
               view->Execute(stream.get(), 0);
               view->VG->Widget()->repaint();
               r.Stop();
               r.Check(view->PageLine() == 0, "at the start");
             },
             "", nullptr, "bytes"});
  table.Add({"THexView SetPageLine to the last line, painted", "bytes", TBound::Constant, kBase,
             [](TRun& r) {
               const auto stream = HexStream(r.N);
               StartGui();
               const std::unique_ptr<THexView> view(new THexView(nullptr));
               view->Execute(stream.get(), 0);
               drive::Pump();
               r.Start();
               view->SetPageLine(static_cast<int64_t>(r.N / 16));
               view->VG->Widget()->repaint();
               r.Stop();
               r.Check(view->PageLine() > 0, "moved");
             },
             "", nullptr, "bytes"});
  table.Add({"THexView Ctrl+End, Ctrl+Home, 20 Page Down, each painted", "bytes", TBound::Constant, kBase,
             [](TRun& r) {
               const auto stream = HexStream(r.N);
               StartGui();
               const std::unique_ptr<THexView> view(new THexView(nullptr));
               view->Execute(stream.get(), 0);
               drive::Pump();
               QWidget* w = view->VG->Widget();
               r.Start();
               PressKey(w, Qt::Key_End, Qt::ControlModifier);
               w->repaint();
               PressKey(w, Qt::Key_Home, Qt::ControlModifier);
               w->repaint();
               for (int i = 0; i < 20; ++i) {
                 PressKey(w, Qt::Key_PageDown);
                 w->repaint();
               }
               r.Stop();
               r.Check(view->PageLine() > 0, "paged");
             },
             "", nullptr, "bytes"});
  // The imager draws one picture from where the viewer stands: 512 x 512 pixels of three bytes at
  // the stream's last 768 KB.
  table.Add({"RenderHexImage 512 x 512 RGB at the end", "bytes", TBound::Constant, kBase,
             [](TRun& r) {
               const auto stream = HexStream(r.N);
               StartGui();
               TBitmap bitmap;
               THexImagerRequest request;
               request.RowWidth = request.Width = request.Rows = 512;
               request.FormatIndex = hifRGB;
               request.Position = static_cast<int64_t>(r.N) - 512 * 512 * 3;
               r.Start();
               RenderHexImage(stream.get(), request, &bitmap);
               r.Stop();
               r.Check(bitmap.Width() == 512, "drawn");
             },
             "QImage of the same bytes",
             [](TRun& r) {
               const auto stream = HexStream(r.N);
               StartGui();
               r.Start();
               QImage image(stream->Memory() + r.N - 512 * 512 * 3, 512, 512, 512 * 3, QImage::Format_RGB888);
               QImage copy = image.convertToFormat(QImage::Format_RGB32);
               r.Stop();
               TRun::Keep(copy);
             },
             "bytes"});
}

// ---- the combo box of the filters

// Text k of a box: distinct, in no order.
String ComboText(size_t k) { return u"item " + IntToStr(static_cast<int64_t>((k * 2654435761u) % 4294967291u)); }

// A sorted box on the form, filled with n texts of ComboText after the given beginning.
TFastComboBox* SortedComboBox(TForm& form, size_t n, StringView beginning = {}) {
  StartGui();
  auto* box = new TFastComboBox(&form);
  box->SetParent(&form);
  box->SetSorted(true);
  box->BeginUpdate();
  for (size_t k = 0; k < n; ++k) box->Items()->Add(String(beginning) + ComboText(k));
  box->EndUpdate();
  return box;
}

void AddComboRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 1000;
  for (const bool sorted : {false, true}) {
    table.Add({"TFastComboBox fill in one update", sorted ? "sorted box" : "random", TBound::NLogN, kBase,
               [sorted](TRun& r) {
                 StartGui();
                 TForm form(nullptr);
                 auto* box = new TFastComboBox(&form);
                 box->SetParent(&form);
                 box->SetSorted(sorted);
                 std::vector<String> texts;
                 for (size_t k = 0; k < r.N; ++k) texts.push_back(ComboText(k));
                 r.Start();
                 box->BeginUpdate();
                 for (const String& t : texts) box->Items()->Add(t);
                 box->EndUpdate();
                 r.Stop();
                 r.Check(box->Items()->Count() == static_cast<int32_t>(r.N), "filled");
               },
               "QComboBox addItems",
               [sorted](TRun& r) {
                 StartGui();
                 QComboBox box;
                 QStringList texts;
                 for (size_t k = 0; k < r.N; ++k) texts << ToQString(ComboText(k));
                 r.Start();
                 if (sorted) texts.sort();
                 box.addItems(texts);
                 r.Stop();
               },
               "items"});
  }
  // Opening the list and a key typed in the box: the list builds rows only for the items in view,
  // and the type-ahead finds its item without walking every text.
  table.Add({"TFastComboBox open the list, painted, and close it", "random", TBound::Constant, kBase,
             [](TRun& r) {
               StartGui();
               TForm form(nullptr);
               form.SetBounds(0, 0, 400, 300);
               auto* box = new TFastComboBox(&form);
               box->SetParent(&form);
               box->SetBounds(10, 10, 200, 21);
               box->BeginUpdate();
               for (size_t k = 0; k < r.N; ++k) box->Items()->Add(ComboText(k));
               box->EndUpdate();
               form.Show();
               drive::Pump();
               r.Start();
               box->DoDropDown();
               QApplication::processEvents();
               box->DoCancelDropDown();
               QApplication::processEvents();
               r.Stop();
             },
             "", nullptr, "items"});
  // The timed key is the second one typed: the first meets caches the fill has just emptied (the
  // box's and the toolkit's code, once per fill), and "iz", which no item begins with, is the key
  // whose answer (the longest shared start) a walk would find only after every text. Under the
  // Turkish locale "i" has case partners elsewhere in the order ("\u0130", which lowers to "i",
  // sorts after "I" and "\u0131"): the key is still searched, not walked. The locale is read once
  // per process, on first use: set in the run's own child before anything reads it.
  for (const char* locale : {static_cast<const char*>(nullptr), "tr_TR.UTF-8"}) {
    table.Add({"TFastComboBox type-ahead key",
               locale ? "sorted box, Turkish locale, a second key no item begins with"
                      : "sorted box, a second key no item begins with",
               TBound::Constant, kBase,
               [locale](TRun& r) {
                 if (locale) {
                   setenv("LC_ALL", locale, 1);
                   setenv("LANG", locale, 1);
                   r.Check(UserCollationLocale() == "tr_TR", "Turkish collation");
                 }
                 StartGui();
                 TForm form(nullptr);
                 TFastComboBox* box = SortedComboBox(form, r.N);
                 Char first = u'i';
                 box->KeyPress(first);
                 r.Start();
                 Char key = u'z';
                 box->KeyPress(key);
                 r.Stop();
                 r.Check(box->ItemIndex() >= 0, "found");
               },
               // The least a search of sorted texts costs: the two binary searches the answer needs
               // (the items beginning with "iz", then with "i") in the same texts held sorted.
               "std::lower_bound of two starts",
               [](TRun& r) {
                 QStringList texts;
                 for (size_t k = 0; k < r.N; ++k) texts << ToQString(ComboText(k));
                 texts.sort(Qt::CaseInsensitive);
                 const auto before = [](const QString& item, const QString& start) {
                   return QStringView(item).left(start.size()).compare(start, Qt::CaseInsensitive) < 0;
                 };
                 r.Start();
                 const QString longer = QStringLiteral("iz"), shorter = QStringLiteral("i");
                 auto at = std::lower_bound(texts.begin(), texts.end(), longer, before);
                 if (at == texts.end() || !at->startsWith(longer, Qt::CaseInsensitive))
                   at = std::lower_bound(texts.begin(), texts.end(), shorter, before);
                 r.Stop();
                 TRun::Keep(at - texts.begin());
               },
               "items"});
  }
  // Items that begin with the typed letters' places but not with the letters: the walk of their
  // ranges reads each item once for the key, whatever its length.
  table.Add({"TFastComboBox type-ahead key", "sorted box of accented items, the twelfth letter", TBound::Linear, kBase,
             [](TRun& r) {
               StartGui();
               TForm form(nullptr);
               TFastComboBox* box = SortedComboBox(form, r.N, String(12, u'\u00E9'));
               for (int typed = 0; typed < 11; ++typed) {
                 Char key = u'e';
                 box->KeyPress(key);
               }
               r.Start();
               Char key = u'e';
               box->KeyPress(key);
               r.Stop();
               r.Check(box->ItemIndex() < 0, "no item shares a letter");
             },
             // The scan of every item for the typed text, ignoring case, in the same texts held
             // sorted (read in the order of the box's, away from the order they were made in).
             "a case-insensitive scan",
             [](TRun& r) {
               QStringList texts;
               for (size_t k = 0; k < r.N; ++k) texts << ToQString(String(12, u'\u00E9') + ComboText(k));
               texts.sort(Qt::CaseInsensitive);
               r.Start();
               const QString typed(12, u'e');
               qsizetype found = -1;
               for (qsizetype k = 0; k < texts.size() && found < 0; ++k)
                 if (texts[k].startsWith(typed, Qt::CaseInsensitive)) found = k;
               r.Stop();
               TRun::Keep(found);
             },
             "items"});
}

// ---- the tree view over a source of its own

// A flat source of n nodes whose every step costs the same wherever the cursor stands (each node
// knows its place) and which tells the view when its order changed, as the grid's lines do, so
// the rows measure the view and the base sort, not the source.
class TFlatSource : public TAbstractTreeBrowser {
 public:
  struct TNode : TObject {
    String Name;
    size_t At = 0;
    bool Selected = false;
  };
  explicit TFlatSource(size_t n) {
    for (size_t k = 0; k < n; ++k) {
      auto* node = new TNode;
      node->Name = ComboText(k);
      node->At = k;
      FNodes.push_back(node);
    }
  }
  ~TFlatSource() override {
    for (TNode* n : FNodes) delete n;
  }
  const std::vector<TNode*>& Nodes() const { return FNodes; }
  void GoToTopNode() override { FCurrent = FNodes.empty() ? nullptr : FNodes.front(); }
  void GoToNode(TObject* id) override { FCurrent = static_cast<TNode*>(id); }
  TObject* NodeID() override { return FCurrent; }
  bool HasNextSibling() override { return FCurrent && FCurrent->At + 1 < FNodes.size(); }
  void GoToNextSibling() override { FCurrent = HasNextSibling() ? FNodes[FCurrent->At + 1] : nullptr; }
  bool HasPrevSibling() override { return FCurrent && FCurrent->At > 0; }
  void GoToPrevSibling() override { FCurrent = HasPrevSibling() ? FNodes[FCurrent->At - 1] : nullptr; }
  String NodeName() override { return FCurrent ? FCurrent->Name : String(); }
  bool GetNodeSelected() override { return FCurrent && FCurrent->Selected; }
  void SetNodeSelected(bool value) override {
    if (!FCurrent || FCurrent->Selected == value) return;
    FCurrent->Selected = value;
    FSelected += value ? 1 : -1;
  }
  int SelectedCount() override { return FSelected; }
  uint64_t VisibleNodesVersion() override { return FVersion; }
  bool CanSort() override { return true; }
  void SwapNodes(TObject* id1, TObject* id2) override {
    auto* a = static_cast<TNode*>(id1);
    auto* b = static_cast<TNode*>(id2);
    std::swap(FNodes[a->At], FNodes[b->At]);
    std::swap(a->At, b->At);
    ++FVersion;
  }

 private:
  std::vector<TNode*> FNodes;
  TNode* FCurrent = nullptr;
  int FSelected = 0;
  uint64_t FVersion = 1;
};

struct TTree {
  TForm* Form = nullptr;
  TInteractiveTreeView* View = nullptr;
  TFlatSource Source;
  explicit TTree(size_t n) : Source(n) {
    StartGui();
    Form = new TForm(nullptr);
    Form->SetBounds(0, 0, 820, 620);
    View = new TInteractiveTreeView(Form);
    View->SetParent(Form);
    View->SetBounds(0, 0, 800, 600);
    View->Columns()->Add(u"Name", 300);
    View->SetBrowser(&Source);
  }
  ~TTree() { delete Form; }
  void Show() {
    Form->Show();
    drive::Pump();
    View->Widget()->repaint();
  }
};

void AddTreeRows(bench::scale::TScaleTable& table) {
  constexpr size_t kBase = 10000;
  table.Add({"TInteractiveTreeView base sort on text (through SwapNodes)", "random", TBound::NLogN, kBase,
             [](TRun& r) {
               TTree t(r.N);
               t.Source.GoToNode(nullptr);
               r.Start();
               t.Source.Sort(0, iskText, 0);
               r.Stop();
               const auto& nodes = t.Source.Nodes();
               r.Check(CompareTextFast(nodes.front()->Name, nodes.back()->Name) <= 0, "sorted");
             },
             "std::stable_sort of the names",
             [](TRun& r) {
               TFlatSource source(r.N);
               std::vector<TFlatSource::TNode*> nodes = source.Nodes();
               r.Start();
               std::stable_sort(nodes.begin(), nodes.end(),
                                [](const TFlatSource::TNode* a, const TFlatSource::TNode* b) { return CompareTextFast(a->Name, b->Name) < 0; });
               r.Stop();
               TRun::Keep(nodes);
             },
             "nodes"});
  table.Add({"TInteractiveTreeView End then Home, each repainted", "random", TBound::Constant, kBase,
             [](TRun& r) {
               TTree t(r.N);
               t.Form->Show();
               drive::Pump();
               QWidget* w = t.View->Widget();
               w->repaint();
               r.Start();
               for (const Qt::Key key : {Qt::Key_End, Qt::Key_Home}) {
                 PressKey(w, key);
                 w->repaint();
               }
               r.Stop();
               r.Check(t.View->SelectedID() == t.Source.Nodes().front(), "at the top");
             },
             "", nullptr, "nodes"});
  table.Add({"TInteractiveTreeView 20 Page Down, each repainted", "random", TBound::Constant, kBase,
             [](TRun& r) {
               TTree t(r.N);
               t.Show();
               PageDown20(r, t.View->Widget());
               r.Check(t.View->SelectedID() != t.Source.Nodes().front(), "moved");
             },
             "", nullptr, "nodes"});
  // Attaching the source lists every visible node once; the first paint shows one page.
  table.Add({"TInteractiveTreeView SetBrowser, shown and painted", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TTree t(0);
               TFlatSource source(r.N);
               t.View->SetBrowser(nullptr);
               t.Show();
               r.Start();
               t.View->SetBrowser(&source);
               t.View->Widget()->repaint();
               r.Stop();
               r.Check(t.View->NodeList().Count() == static_cast<int>(r.N), "listed");
               t.View->SetBrowser(nullptr);
             },
             "QStandardItemModel of the names in a QTreeView, painted",
             [](TRun& r) {
               TFlatSource source(r.N);
               StartGui();
               QTreeView view;
               view.resize(800, 600);
               view.setUniformRowHeights(true);
               view.show();
               drive::Pump();
               r.Start();
               QStandardItemModel model;
               QStandardItem* root = model.invisibleRootItem();
               QList<QStandardItem*> items;
               items.reserve(static_cast<int>(r.N));
               for (const TFlatSource::TNode* n : source.Nodes()) items.append(new QStandardItem(ToQString(n->Name)));
               root->appendRows(items);
               view.setModel(&model);
               view.repaint();
               r.Stop();
               view.setModel(nullptr);
             },
             "nodes"});
  table.Add({"TInteractiveTreeView shown, memory per node", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TTree t(r.N);
               ShowScrollSelectAll(r, [&t] { t.Show(); }, t.View);
               r.Check(t.Source.SelectedCount() == static_cast<int>(r.N), "all selected");
             },
             "", nullptr, "nodes", kShownBytesPerRow});
  table.Add({"TInteractiveTreeView ComputeAutoColumnWidth of the name column", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TTree t(r.N);
               t.View->RefreshNodeList();
               r.Start();
               const int32_t width = t.View->ComputeAutoColumnWidth(0);
               r.Stop();
               r.Check(width > 20, "measured");
             },
             "QFontMetrics of every name",
             [](TRun& r) {
               TFlatSource source(r.N);
               StartGui();
               r.Start();
               const QFontMetrics metrics(QApplication::font());
               int width = 0;
               for (const TFlatSource::TNode* n : source.Nodes()) width = std::max(width, metrics.horizontalAdvance(ToQString(n->Name)));
               r.Stop();
               TRun::Keep(width);
             },
             "nodes"});
  table.Add({"TInteractiveTreeView SelectAll, copy the lines to the clipboard", "random", TBound::Linear, kBase,
             [](TRun& r) {
               TTree t(r.N);
               t.View->SetMultiSelect(true);
               t.View->RefreshNodeList();
               r.Start();
               t.View->SelectAll();
               t.View->DoCopyLineToClipboard(nullptr);
               r.Stop();
               r.Check(Clipboard()->AsText().size() > r.N * 5, "copied");
             },
             "the names joined, set on QClipboard",
             [](TRun& r) {
               TFlatSource source(r.N);
               StartGui();
               r.Start();
               QString text;
               for (const TFlatSource::TNode* n : source.Nodes()) text += QLatin1Char('"') + ToQString(n->Name) + QStringLiteral("\"\r\n");
               QApplication::clipboard()->setText(text);
               r.Stop();
             },
             "nodes"});
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
  // The children's settings, registry and private files in a folder of this run.
  char folder[] = "/tmp/scalecontrols-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) setenv(v, folder, 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  vt::bench::scale::TScaleTable table("controls");
  vt::AddEditorRows(table);
  vt::AddMetafileRows(table);
  vt::AddGridRows(table);
  vt::AddHexRows(table);
  vt::AddComboRows(table);
  vt::AddTreeRows(table);
  const int result = table.Main(argc, argv);
  std::system((std::string("rm -rf '") + folder + "'").c_str());
  return result;
}
