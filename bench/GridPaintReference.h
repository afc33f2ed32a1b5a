// GridPaintReference: the bare QPainter drawing that the grid benchmarks set beside the grid's own
// repaint. It draws the visible cells of a grid's current page into an image of the grid's size:
// each cell filled with its row's colour (every other line shaded when the grid shades rows), its
// text in its column's alignment, already elided where the grid elides it, and the dotted grid
// lines below and right of it. Everything that is not drawing (which lines show, their texts,
// the elision) is worked out once, before the timing.
#pragma once

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <vector>

#include "Libraries/CIVirtualGrid.h"
#include "Libraries/HSLUtils.h"

namespace vt::bench {

class TGridPaintReference {
 public:
  explicit TGridPaintReference(TIVirtualGrid* grid)
      : FImage(grid->ClientWidth(), grid->ClientHeight(), QImage::Format_RGB32),
        FFont(grid->RenderFont()->ToQFont()),
        FDotted(ToQColor(grid->GridColor()), 1, Qt::CustomDashLine) {
    FDotted.setDashPattern({1, 1});
    const QFontMetrics metrics(FFont);
    const int rowHeight = grid->RenderedRowHeight();
    const int rows = (grid->ClientHeight() - grid->RenderedHeaderHeight() + rowHeight - 1) / rowHeight;
    const QColor window = ToQColor(clWindow), shaded = ToQColor(ShiftColorLightness(clWindow, -0.02f));
    // No top line yet: the page starts at the first visible line.
    TIVirtualGridLine* line = grid->TopLine();
    if (!line && (line = grid->Lines()->First()) && !line->Visible()) line = line->NextVisibleLine();
    for (int r = 0; r < rows && line; ++r, line = line->NextVisibleLine()) {
      const int top = grid->RenderedHeaderHeight() + r * rowHeight;
      int x = -grid->HorzScrollPosition();
      for (int c = 0; c < grid->Columns()->Count(); ++c) {
        TIVGColumn* column = grid->Column(c);
        const int width = column->Width() * grid->RenderedPPI() / 96;
        String text = line->CellCaption(c);
        if (column->OnCellNeedText()) column->OnCellNeedText()(grid, line->GetCell(c), text);
        const int align = column->Alignment() == taCenter         ? Qt::AlignHCenter
                          : column->Alignment() == taRightJustify ? Qt::AlignRight
                                                                  : Qt::AlignLeft;
        const bool shade = grid->GridRowShading() && (line->Index() & 1);
        FCells.push_back({QRect(x, top, width, rowHeight), shade ? shaded : window,
                          align | Qt::AlignVCenter | Qt::TextSingleLine,
                          metrics.elidedText(ToQString(text), Qt::ElideRight, width - 6)});
        x += width;
      }
    }
  }

  // The cells drawn: none means the grid showed nothing to compare with.
  size_t Cells() const { return FCells.size(); }

  void Draw() {
    QPainter p(&FImage);
    p.setFont(FFont);
    const QPen text(Qt::black);
    for (const TCell& c : FCells) {
      p.fillRect(c.Rect, c.Fill);
      p.setPen(text);
      p.drawText(c.Rect.adjusted(3, 0, -3, 0), c.Flags, c.Text);
      p.setPen(FDotted);
      p.drawLine(c.Rect.left(), c.Rect.bottom(), c.Rect.right(), c.Rect.bottom());
      p.drawLine(c.Rect.right(), c.Rect.top(), c.Rect.right(), c.Rect.bottom());
    }
  }

 private:
  struct TCell {
    QRect Rect;
    QColor Fill;
    int Flags;
    QString Text;
  };
  QImage FImage;
  QFont FFont;
  QPen FDotted;
  std::vector<TCell> FCells;
};

}  // namespace vt::bench
