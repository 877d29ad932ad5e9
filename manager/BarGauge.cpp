/*
 * Draws a vertical percentage gauge from stored state: the value, an optional counting text and
 * two colours. The setters change that state and request a repaint, and paintEvent reads it all
 * back. A non-empty counting text hides the value and empties the bar until a number is set.
 */
#include "manager/BarGauge.h"

#include <QPainter>

BarGauge::BarGauge(QWidget* parent) : QWidget(parent) { setFocusPolicy(Qt::NoFocus); }

void BarGauge::setProgress(int value) {
  const int held = value < kMinValue ? kMinValue : value > kMaxValue ? kMaxValue : value;
  // While counting, even an unchanged value must go on, to clear the text.
  if (held == progress_ && counting_.isEmpty()) return;
  progress_ = held;
  counting_.clear();
  update();
}

void BarGauge::setCounting(const QString& text) {
  counting_ = text;
  update();
}

void BarGauge::setForeColor(const QColor& c) {
  fore_ = c;
  update();
}

void BarGauge::setBackColor(const QColor& c) {
  back_ = c;
  update();
}

QString BarGauge::text() const {
  return counting_.isEmpty() ? QString::number(progress_) + QLatin1Char('%') : counting_;
}

void BarGauge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect outer = rect();
  // Single border: one black line round the bar.
  p.setPen(Qt::black);
  p.drawRect(outer.adjusted(0, 0, -1, -1));

  const QRect inner = outer.adjusted(1, 1, -1, -1);
  const int shown = counting_.isEmpty() ? progress_ : kMinValue;
  // Integer division rounds down: an inner height of 50 at 33 gives 16 rows, and only 100 fills it
  // whole.
  const int filled = inner.height() * (shown - kMinValue) / (kMaxValue - kMinValue);
  const QRect fillRect(inner.left(), inner.bottom() + 1 - filled, inner.width(), filled);
  const QRect backRect(inner.left(), inner.top(), inner.width(), inner.height() - filled);
  p.fillRect(backRect, back_);
  p.fillRect(fillRect, fore_);

  // The text reads black over the empty part and white over the filled part.
  p.setFont(font());
  p.setClipRect(backRect);
  p.setPen(Qt::black);
  p.drawText(inner, Qt::AlignCenter, text());
  p.setClipRect(fillRect);
  p.setPen(Qt::white);
  p.drawText(inner, Qt::AlignCenter, text());
}
