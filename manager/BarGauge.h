// The used-space gauge: a vertical bar filled from the bottom, the value and a
// percent sign in its middle, values held to 0..100, a single border.
#pragma once

#include <QColor>
#include <QWidget>

class BarGauge : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int progress READ progress WRITE setProgress)
  Q_PROPERTY(QColor foreColor READ foreColor WRITE setForeColor)
  Q_PROPERTY(QColor backColor READ backColor WRITE setBackColor)

 public:
  explicit BarGauge(QWidget* parent = nullptr);

  static constexpr int kMinValue = 0;
  static constexpr int kMaxValue = 100;

  int progress() const { return progress_; }
  // Values below 0 show as 0, values above 100 as 100.
  void setProgress(int value);

  QColor foreColor() const { return fore_; }
  void setForeColor(const QColor& c);
  QColor backColor() const { return back_; }
  void setBackColor(const QColor& c);

  // The text in the middle: the value and "%", or while counting the
  // counting text.
  QString text() const;

  // The counting state: the bar empty and text in its middle, until the next
  // setProgress. An empty text ends it.
  void setCounting(const QString& text);
  bool counting() const { return !counting_.isEmpty(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int progress_ = 0;
  QString counting_;
  QColor fore_ = Qt::blue;
  QColor back_ = Qt::magenta;
};
