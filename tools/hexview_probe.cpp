// hexview_probe: the hex viewer's line browser and the hex imager's drawing rule on the command
// line, for the python cross-check tests/xcheck/hexview.py.
//
//   hexview_probe lines FILE BYTES ROWS
//       every line of FILE at BYTES a line, read page by page (ROWS lines a page) through the
//       browser: "offset<TAB>hexadecimal<TAB>printable" (the texts as the view shows them)
//   hexview_probe image FILE POSITION ROWWIDTH WIDTH ROWS FORMAT SKIP
//       the picture drawn from FILE: one line a row, each pixel as six hexadecimal digits RRGGBB
//
// Exit code 0 on success, 2 for a wrong command line, 1 for any other error (message on stderr).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Libraries/CoreLibrary.h"
#include "app/FHexImager.h"
#include "app/FHexView.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/InitList.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Unicode.h"

namespace {

int Usage() {
  std::fputs("usage: hexview_probe lines FILE BYTES ROWS\n"
             "       hexview_probe image FILE POSITION ROWWIDTH WIDTH ROWS FORMAT SKIP\n",
             stderr);
  return 2;
}

bool Number(const char* text, int64_t& value) { return vt::TryStrToInt64(vt::UTF8Decode(text), value); }

void Lines(vt::TStream* stream, int32_t bytes, int32_t rows) {
  vt::TATBHexView browser(nullptr);
  browser.SetBytes(bytes);
  browser.SetRows(rows);
  browser.SetStream(stream);
  browser.SetSize(stream->Size());
  const int64_t lines = vt::HexLineCount(stream->Size(), bytes);
  for (int64_t page = 0; page < lines; page += rows) {
    browser.SetPositionBase(page * bytes);
    vt::TObjectList ids;
    browser.EnumerateVisibleNodesFromRoots(&ids);
    for (int i = 0; i < ids.Count(); ++i) {
      browser.GoToNode(ids.Items(i));
      vt::TStrings* sub = browser.NodeSubItems();
      std::printf("%s\t%s\t%s\n", vt::ToUTF8(browser.NodeName()).c_str(), vt::ToUTF8(sub->Strings(0)).c_str(),
                  vt::ToUTF8(sub->Strings(1)).c_str());
    }
  }
}

void Image(vt::TStream* stream, const vt::THexImagerRequest& request) {
  vt::TBitmap bitmap;
  vt::RenderHexImage(stream, request, &bitmap);
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const auto* p = static_cast<const uint8_t*>(bitmap.ScanLine(y));
    std::string line;
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      char px[8];
      std::snprintf(px, sizeof px, "%02X%02X%02X", p[3 * x + 2], p[3 * x + 1], p[3 * x]);
      line += (x ? " " : "") + std::string(px);
    }
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  int64_t n[6] = {};
  if (command == "lines") {
    if (argc != 5 || !Number(argv[3], n[0]) || !Number(argv[4], n[1]) || n[0] < 1 || n[0] > 64 || n[1] < 1 || n[1] > 1000)
      return Usage();
  } else if (command == "image") {
    if (argc != 9) return Usage();
    for (int i = 0; i < 6; ++i)
      if (!Number(argv[3 + i], n[i]) || n[i] < 0 || n[i] > INT32_MAX) return Usage();
    if (n[1] < 1 || n[4] > 2) return Usage();
  } else {
    return Usage();
  }
  vt::InitRuntime();
  vt::InitCoreLibrary();
  int rc = 0;
  try {
    vt::TFileStream stream(vt::UTF8Decode(argv[2]), vt::fmOpenRead | vt::fmShareDenyNone);
    if (command == "lines") {
      Lines(&stream, static_cast<int32_t>(n[0]), static_cast<int32_t>(n[1]));
    } else {
      vt::THexImagerRequest r;
      r.Position = n[0];
      r.RowWidth = static_cast<int32_t>(n[1]);
      r.Width = static_cast<int32_t>(n[2]);
      r.Rows = static_cast<int32_t>(n[3]);
      r.FormatIndex = static_cast<int32_t>(n[4]);
      r.Skip = static_cast<int32_t>(n[5]);
      Image(&stream, r);
    }
  } catch (const vt::Exception& e) {
    std::fprintf(stderr, "hexview_probe: %s\n", vt::ToUTF8(e.Message).c_str());
    rc = 1;
  }
  vt::FiniCoreLibrary();
  vt::FiniRuntime();
  return rc;
}
