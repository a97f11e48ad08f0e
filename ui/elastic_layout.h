// A dialog laid out as its template draws it at its natural size, that
// grows and shrinks around a few elastic controls: the extra height goes to
// the first band, and a short screen takes height from the bands in order,
// never below their minimum; the extra width widens or moves the controls
// named for it. Everything else keeps its place relative to its neighbours.
#pragma once

#include <QRect>
#include <QSize>
#include <vector>

class QWidget;

namespace ui {

class ElasticLayout {
 public:
  enum class Follow { kStay, kWiden, kMoveRight, kCentre };

  // The window's children as they are now are the natural layout.
  explicit ElasticLayout(QWidget* window);

  void SetFollow(QWidget* widget, Follow follow);
  // A band is the vertical extent of widget; controls that span it stretch.
  void AddBand(QWidget* widget, int minimumHeight);

  QSize naturalSize() const { return natural_; }
  QSize minimumSize() const;
  // The size to start with on a screen with this much room: the natural
  // size, as far as the bands can give up height.
  QSize FitInto(const QSize& room) const;

  void Apply(const QSize& size);

 private:
  struct Item {
    QWidget* widget;
    QRect natural;  // outer geometry
    Follow follow = Follow::kStay;
  };
  struct Band {
    int top;
    int bottom;
    int minimum;
  };
  std::vector<int> BandDeltas(int height) const;
  int MapY(int y, const std::vector<int>& deltas) const;

  QWidget* window_;
  QSize natural_;
  std::vector<Item> items_;
  std::vector<Band> bands_;
};

}  // namespace ui
