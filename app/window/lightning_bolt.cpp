#include "app/window/lightning_bolt.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace {

constexpr int kSize = 16;

// The bolt's outline in the 16 x 16 square: down from the upper right, a step to the left,
// a sharp point at the lower left, back up through a step to the right.
QPolygonF BoltOutline() {
  return QPolygonF({{9.5, 0.5}, {3.5, 8.5}, {7.5, 8.5}, {5.5, 15.5}, {12.5, 6.5}, {8.5, 6.5}, {11.5, 0.5}});
}

// A thin white highlight along the bolt's upper left edges.
QPolygonF HighlightLine() { return QPolygonF({{9.8, 1.6}, {5.3, 7.6}, {7.6, 7.6}}); }

}  // namespace

QPixmap LightningBoltPicture(qreal devicePixelRatio) {
  const int side = qRound(kSize * devicePixelRatio);
  QPixmap picture(side, side);
  picture.setDevicePixelRatio(devicePixelRatio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);  // draws in the 16 x 16 square: the ratio scales it
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Qt::black, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(QColor(255, 221, 0));
  painter.drawPolygon(BoltOutline());
  painter.setPen(QPen(Qt::white, 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPolyline(HighlightLine());
  return picture;
}

QIcon LightningBoltIcon() {
  QIcon icon;
  for (const qreal ratio : {1.0, 1.5, 2.0, 3.0}) icon.addPixmap(LightningBoltPicture(ratio));
  return icon;
}
