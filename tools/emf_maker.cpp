// emf_maker: writes an enhanced metafile through libEMF's drawing calls, an EMF writer of its own
// (it shares nothing with our reader), for tests/xcheck/gfx_xvfb.py. The picture is 100 x 100 mm
// drawn in hundredths of a millimetre (y upwards), so that it stretches the same onto any
// destination whatever device libEMF records:
//   a red rectangle (10, 10)-(50, 40) % without an outline; a blue line across at 90 %; a green
//   ellipse in (60, 10)-(90, 40) % with a black outline; a thick yellow arc, the upper-right
//   quarter of the ellipse in (10, 50)-(50, 85) %; "Hi" in blue at (60, 55) %; and a magenta
//   square ring, a poly-polygon of (60, 65)-(80, 85) % and (65, 70)-(75, 80) % filled alternately.
// (libEMF writes no bitmap or clip records: those are checked on the WMF and in the unit tests.)
//   emf_maker <output.emf>
#include <libEMF/emf.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: emf_maker <output.emf>\n");
    return 2;
  }
  FILE* fp = std::fopen(argv[1], "wb");  // direct system call: libEMF writes through a FILE* of its own
  if (!fp) return 1;
  RECT frame = {0, 0, 10000, 10000};
  HDC dc = CreateEnhMetaFileWithFILEA(0, fp, &frame, "emf_maker\0scene\0");
  SetMapMode(dc, MM_HIMETRIC);

  HGDIOBJ nullPen = GetStockObject(NULL_PEN);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  SelectObject(dc, nullPen);
  SelectObject(dc, red);
  Rectangle(dc, 1000, -1000, 5000, -4000);

  HPEN blue = CreatePen(PS_SOLID, 0, RGB(0, 0, 255));
  SelectObject(dc, blue);
  MoveToEx(dc, 500, -9000, nullptr);
  LineTo(dc, 9500, -9000);

  HPEN black = CreatePen(PS_SOLID, 0, RGB(0, 0, 0));
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  SelectObject(dc, black);
  SelectObject(dc, green);
  Ellipse(dc, 6000, -1000, 9000, -4000);

  LOGBRUSH yellowBrush = {BS_SOLID, RGB(255, 255, 0), 0};
  HPEN yellow = ExtCreatePen(PS_GEOMETRIC | PS_SOLID | PS_ENDCAP_FLAT, 300, &yellowBrush, 0, nullptr);
  SelectObject(dc, yellow);
  Arc(dc, 1000, -5000, 5000, -8500, 5000, -6750, 3000, -5000);

  HFONT font = CreateFontA(-600, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                           DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
  SelectObject(dc, font);
  SetTextColor(dc, RGB(0, 0, 255));
  SetBkMode(dc, TRANSPARENT);
  TextOutA(dc, 6000, -5500, "Hi", 2);

  HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
  SelectObject(dc, magenta);
  SelectObject(dc, nullPen);
  SetPolyFillMode(dc, ALTERNATE);
  const POINT ring[] = {{6000, -6500}, {8000, -6500}, {8000, -8500}, {6000, -8500},
                        {6500, -7000}, {7500, -7000}, {7500, -8000}, {6500, -8000}};
  const INT counts[] = {4, 4};
  PolyPolygon(dc, ring, counts, 2);

  HENHMETAFILE emf = CloseEnhMetaFileWithFILE(dc);
  DeleteEnhMetaFile(emf);
  std::fclose(fp);
  return 0;
}
