#pragma once
// A chart of one project's checks and update-file downloads per day, painted
// by the window itself: two bars per day, oldest day on the left, a count
// scale with grid lines on the left edge and dates along the axis at steps
// that leave room between the labels (the last day always labelled). Says
// apart that no project is selected and that the project had no counts in
// the days shown.
#include <QString>
#include <QWidget>
#include <vector>

#include "stats/stats_report.h"

namespace velmora {

class DailyChart : public QWidget {
    Q_OBJECT
public:
    explicit DailyChart(QWidget* parent = nullptr);

    // The days to show (dailySeries) and the project they belong to;
    // an empty title clears the chart.
    void setSeries(const QString& title, std::vector<DayPoint> days);
    const std::vector<DayPoint>& series() const { return days_; }
    const QString& title() const { return title_; }
    // The text shown instead of bars (no project selected, no counts);
    // empty while bars are shown.
    QString notice() const;

    QSize sizeHint() const override { return {480, 170}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    std::vector<DayPoint> days_;
};

// The top of the scale for a largest value: 1, 2 or 5 times a power of ten,
// at least `largest` and at least 1.
uint64_t chartScaleTop(uint64_t largest);
// The values the scale labels, from 0 to `top` (a chartScaleTop) in even
// steps: whole numbers, at most 6 of them.
std::vector<uint64_t> chartValueTicks(uint64_t top);
// Every how many days a date is labelled so that labels `labelWidth` wide
// keep a gap when each day has `slotWidth` pixels: 1, 2, 5, 7, 10 or 15
// days (and `days` when even 15 does not fit).
int chartDateStep(int days, double slotWidth, int labelWidth);

}  // namespace velmora
