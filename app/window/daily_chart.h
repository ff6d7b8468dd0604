#pragma once
// A chart of one project's checks and update-file downloads per day, painted
// by the window itself: two bars per day, oldest day on the left, a scale on
// the left edge and the first and last dates below. Shows "暂无统计" when
// every day is zero.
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

    QSize sizeHint() const override { return {480, 160}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    std::vector<DayPoint> days_;
};

// The top of the scale for a largest value: 1, 2 or 5 times a power of ten,
// at least `largest` and at least 1.
uint64_t chartScaleTop(uint64_t largest);

}  // namespace velmora
