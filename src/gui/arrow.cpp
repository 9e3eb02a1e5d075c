/*
 * A small clickable triangle widget. SetDirection stores the direction and repaints; paintEvent
 * draws a filled triangle pointing right or down, plus a dotted frame while the widget has focus.
 * A left-button release inside the widget and the Space and Enter keys all emit Clicked.
 */
#include "gui/arrow.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QPolygonF>

namespace jorv {

TArrow::TArrow(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(8, 8);
  // Strong focus lets Tab and a click give the widget focus, which keyPressEvent and the focus
  // frame depend on.
  setFocusPolicy(Qt::StrongFocus);
}

void TArrow::SetDirection(TDirection direction) {
  // An unchanged direction causes no repaint.
  if (direction_ == direction) return;
  direction_ = direction;
  update();
}

void TArrow::paintEvent(QPaintEvent*) {
  const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPolygonF triangle;
  // On a 12 x 12 widget the inset box runs from 1 to 11, so the right-pointing triangle is (1,1),
  // (11,6), (1,11).
  if (direction_ == adRight) {
    triangle << box.topLeft() << QPointF(box.right(), box.center().y()) << box.bottomLeft();
  } else {
    triangle << box.topLeft() << box.topRight() << QPointF(box.center().x(), box.bottom());
  }
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(palette().color(QPalette::Disabled, QPalette::Text));
  painter.drawPolygon(triangle);
  if (hasFocus()) {
    // Anti-aliasing is off so the one-pixel dotted frame falls on whole pixels. The -1 adjustment
    // keeps its right and bottom lines inside the widget.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void TArrow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
    emit Clicked();
    return;
  }
  // Other keys go to the base class, so keys such as Tab keep working.
  QWidget::keyPressEvent(event);
}

void TArrow::mouseReleaseEvent(QMouseEvent* event) {
  // A press that moves off the widget before release gives no click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

}  // namespace jorv
