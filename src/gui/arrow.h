#pragma once

#include <QWidget>

namespace jorv {

// The small disclosure arrow that opens and closes the log view: a grey
// anti-aliased triangle without shadow, pointing right (closed) or down (open).
class TArrow : public QWidget {
  Q_OBJECT

 public:
  enum TDirection { adRight, adDown };

  explicit TArrow(QWidget* parent);

  TDirection Direction() const { return direction_; }
  void SetDirection(TDirection direction);

 signals:
  void Clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Space and Enter act as a click, so the arrow works from the keyboard too.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  TDirection direction_ = adDown;
};

}  // namespace jorv
