/*
 * Stretches and shrinks a window's direct children, working from one snapshot of their outer
 * geometry. Follow modes and bands are registered first; Apply then turns the wanted height into a
 * change per band, maps the controls' edges through those changes and places them. The snapshot is
 * not altered by this, so repeated resizing does not pile up rounding errors. A widget missing
 * from the snapshot, such as one created later, is ignored by SetFollow and AddBand.
 */
#include "ui/elastic_layout.h"

#include <QWidget>
#include <algorithm>

#include "ui/dialog_support.h"

namespace ui {

ElasticLayout::ElasticLayout(QWidget* window) : window_(window), natural_(window->size()) {
  for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // A child that is a window of its own has its geometry in screen coordinates, so it cannot
    // take part.
    if (child->isWindow()) continue;
    items_.push_back({child, OuterGeometry(child), Follow::kStay});
  }
}

void ElasticLayout::SetFollow(QWidget* widget, Follow follow) {
  for (Item& item : items_)
    if (item.widget == widget) item.follow = follow;
}

void ElasticLayout::AddBand(QWidget* widget, int minimumHeight) {
  for (const Item& item : items_) {
    if (item.widget != widget) continue;
    // QRect::bottom() is the last row inside, hence + 1 for an exclusive edge. Capping the minimum
    // at the natural height keeps the spare height in BandDeltas from going negative.
    bands_.push_back({item.natural.top(), item.natural.bottom() + 1,
                      std::min(minimumHeight, item.natural.height())});
  }
}

std::vector<int> ElasticLayout::BandDeltas(int height) const {
  std::vector<int> deltas(bands_.size(), 0);
  int delta = height - natural_.height();
  if (bands_.empty()) return deltas;
  if (delta >= 0) {
    deltas[0] = delta;
    return deltas;
  }
  // With 60 and 40 to spare and a height 80 short, the bands get -60 and -20. A shortfall beyond
  // that is dropped: the layout stops at minimumSize.
  for (size_t b = 0; b < bands_.size() && delta < 0; ++b) {
    const int spare = (bands_[b].bottom - bands_[b].top) - bands_[b].minimum;
    const int take = std::min(spare, -delta);
    deltas[b] = -take;
    delta += take;
  }
  return deltas;
}

// An edge below a band moves by the band's whole change, one inside it in proportion: for a band
// from 100 to 200 that changes by -50, 150 maps to 125 and 200 to 150.
int ElasticLayout::MapY(int y, const std::vector<int>& deltas) const {
  int shift = 0;
  for (size_t b = 0; b < bands_.size(); ++b) {
    const Band& band = bands_[b];
    if (y >= band.bottom) {
      shift += deltas[b];
    } else if (y > band.top) {
      shift += deltas[b] * (y - band.top) / (band.bottom - band.top);
    }
  }
  return y + shift;
}

QSize ElasticLayout::minimumSize() const {
  int height = natural_.height();
  for (const Band& band : bands_) height -= (band.bottom - band.top) - band.minimum;
  return {natural_.width(), height};
}

QSize ElasticLayout::FitInto(const QSize& room) const {
  const QSize least = minimumSize();
  return {std::max(least.width(), std::min(natural_.width(), room.width())),
          std::max(least.height(), std::min(natural_.height(), room.height()))};
}

void ElasticLayout::Apply(const QSize& size) {
  const std::vector<int> deltas = BandDeltas(size.height());
  // A window narrower than natural leaves the controls in place instead of pulling them left.
  const int dx = std::max(0, size.width() - natural_.width());
  for (const Item& item : items_) {
    const QRect r = item.natural;
    bool spans = false;
    for (const Band& band : bands_)
      spans = spans || (r.top() <= band.top && r.bottom() + 1 >= band.bottom);
    const int top = MapY(r.top(), deltas);
    const int height = spans ? MapY(r.bottom() + 1, deltas) - top : r.height();
    QRect placed(r.left(), top, r.width(), height);
    switch (item.follow) {
      case Follow::kWiden:
        placed.setWidth(r.width() + dx);
        break;
      case Follow::kMoveRight:
        placed.translate(dx, 0);
        break;
      case Follow::kCentre:
        placed.translate(dx / 2, 0);
        break;
      case Follow::kStay:
        break;
    }
    SetOuterGeometry(item.widget, placed);
  }
}

}  // namespace ui
