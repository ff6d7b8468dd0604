/*
 * Draws a per-day bar chart of one project's checks and downloads, with two bars side by side in
 * each day's slot. setSeries() stores the title and points and schedules a repaint. paintEvent()
 * draws the heading and legend, then either the notice() text or the chart. The chart uses a scale
 * from chartScaleTop() and chartValueTicks(), the bars, and date labels spaced by chartDateStep().
 * These free functions hold the layout arithmetic and do no painting.
 */
#include "app/window/daily_chart.h"

#include <QPainter>
#include <algorithm>

#include "stats/local_day.h"

namespace velmora {
namespace {

const QColor kChecks(70, 130, 180);    // steel blue
const QColor kDownloads(230, 140, 40); // orange

// "MM-DD": the axis has no room for the year, the heading says the span.
QString axisLabel(DayNumber day) { return QString::fromStdString(dayText(day).substr(5)); }
QString fullDate(DayNumber day) { return QString::fromStdString(dayText(day)); }

}  // namespace

// Rounds largest up to the nearest 1, 2 or 5 times a power of ten, e.g. 37 gives 50 and 120 gives
// 200, while 0 gives 1; when no larger power of ten fits in 64 bits, largest itself is returned.
uint64_t chartScaleTop(uint64_t largest) {
    uint64_t power = 1;
    for (;;) {
        for (uint64_t step : {1, 2, 5}) {
            if (step * power >= largest) return step * power;
        }
        if (power > UINT64_MAX / 10) return largest;
        power *= 10;
    }
}

// Splits top into equal steps: every integer up to 5, four steps when the leading digit is 2, five
// otherwise. For a 1-2-5 top the division is exact, e.g. 200 gives 0, 50, 100, 150, 200.
std::vector<uint64_t> chartValueTicks(uint64_t top) {
    if (top == 0) return {0};
    // 1 -> 0,1; 2 -> 0,1,2; 5 -> 0..5; 10 -> 0,2,..,10; 20 -> 0,5,..,20; 50 -> 0,10,..,50.
    uint64_t divisions = 5;
    if (top <= 5) {
        divisions = top;
    } else {
        uint64_t lead = top;
        while (lead >= 10 && lead % 10 == 0) lead /= 10;
        if (lead == 2) divisions = 4;
    }
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i <= divisions; ++i) out.push_back(top / divisions * i);
    return out;
}

// Picks the smallest step whose span holds a label plus 8 pixels, e.g. 6-pixel slots and 35-pixel
// labels need 43, so 10. If no step fits, the step is the whole day count, so only the last date
// is labelled.
int chartDateStep(int days, double slotWidth, int labelWidth) {
    for (int step : {1, 2, 5, 7, 10, 15}) {
        if (slotWidth * step >= labelWidth + 8) return step;
    }
    return std::max(days, 1);
}

DailyChart::DailyChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("图表_每日统计"));
    setMinimumHeight(150);
}

void DailyChart::setSeries(const QString& title, std::vector<DayPoint> days) {
    title_ = title;
    days_ = std::move(days);
    update();
}

// The text that replaces the chart: a request to choose a project when no title is set, or an
// empty-period message when every day has zero checks and downloads; otherwise empty.
QString DailyChart::notice() const {
    if (title_.isEmpty()) return QStringLiteral("未选择项目:在上方列表中选择一个项目,查看它每天的检查与下载");
    const bool any = std::any_of(days_.begin(), days_.end(), [](const DayPoint& d) { return d.checks || d.downloads; });
    if (!any) return QStringLiteral("暂无统计:近%1天没有检查或下载").arg(days_.size());
    return QString();
}

void DailyChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setPen(palette().text().color());
    const QFontMetrics fm = p.fontMetrics();
    const int line = fm.height();

    uint64_t largest = 0;
    for (const DayPoint& d : days_) largest = std::max({largest, d.checks, d.downloads});
    QString heading = QStringLiteral("每日检查与下载");
    if (!title_.isEmpty()) {
        heading = title_ + QStringLiteral(" — 近%1天每日检查与下载").arg(days_.size());
        if (!days_.empty()) {
            heading += QStringLiteral("(%1 至 %2)").arg(fullDate(days_.front().day), fullDate(days_.back().day));
        }
    }

    // The legend on the heading's line, at the right.
    int x = width() - 4;
    // Entries are laid out from the right edge leftwards, each swatch drawn left of its text,
    // leaving x at the legend's left edge so the heading can be cut to fit.
    for (const auto& [color, text] : {std::pair{kDownloads, QStringLiteral("下载 (gxwj)")},
                                      std::pair{kChecks, QStringLiteral("检查 (sfgx)")}}) {
        const int w = fm.horizontalAdvance(text);
        x -= w;
        p.drawText(QRect(x, 2, w, line), Qt::AlignVCenter, text);
        x -= line;
        p.fillRect(QRect(x + 2, 2 + line / 4, line / 2, line / 2), color);
        x -= 8;
    }
    // What is left of the line, cut short with "…" in a narrow window.
    p.drawText(QRect(4, 2, std::max(0, x - 8), line), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(heading, Qt::ElideRight, std::max(0, x - 8)));

    const QString shownInstead = notice();
    if (!shownInstead.isEmpty()) {
        p.drawText(rect().adjusted(0, line, 0, 0), Qt::AlignCenter, shownInstead);
        return;
    }

    const uint64_t top = chartScaleTop(largest);
    const std::vector<uint64_t> ticks = chartValueTicks(top);
    const int left = fm.horizontalAdvance(QString::number(top)) + 10;
    const QRect plot(left, 2 + line + line / 2 + 2, width() - left - 8,
                     height() - (2 + line + line / 2 + 2) - line - 6);
    // Nothing more is drawn when a day would get less than one pixel or the plot is under 10
    // pixels tall.
    if (plot.width() < static_cast<int>(days_.size()) || plot.height() < 10) return;

    // The count scale: a label and a faint grid line at each tick.
    const QColor faint = palette().mid().color();
    for (uint64_t v : ticks) {
        const int y = plot.bottom() - static_cast<int>(static_cast<double>(v) / static_cast<double>(top) *
                                                           plot.height() + 0.5);
        p.setPen(palette().text().color());
        p.drawText(QRect(0, y - line / 2, left - 5, line), Qt::AlignRight | Qt::AlignVCenter, QString::number(v));
        if (v == 0) continue;
        p.setPen(QPen(faint, 1, Qt::DotLine));
        p.drawLine(plot.left(), y, plot.right(), y);
    }
    p.setPen(palette().text().color());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());

    const double slot = static_cast<double>(plot.width()) / static_cast<double>(days_.size());
    // Each bar takes half the slot less a 2-pixel gap, but never less than 1 pixel.
    const double bar = std::max(1.0, (slot - 2) / 2);
    auto height = [&](uint64_t v) {
        return static_cast<int>(static_cast<double>(v) / static_cast<double>(top) * plot.height() + 0.5);
    };
    for (size_t i = 0; i < days_.size(); ++i) {
        const double x0 = plot.left() + slot * static_cast<double>(i) + 1;
        const int hc = height(days_[i].checks);
        const int hd = height(days_[i].downloads);
        p.fillRect(QRectF(x0, plot.bottom() - hc, bar, hc), kChecks);
        p.fillRect(QRectF(x0 + bar, plot.bottom() - hd, bar, hd), kDownloads);
    }

    // Dates under their days, counted back from the last one, with a tick.
    const int labelWidth = fm.horizontalAdvance(QStringLiteral("00-00"));
    const int step = chartDateStep(static_cast<int>(days_.size()), slot, labelWidth);
    // Labels are placed from the last day backwards, so the newest date always shows whatever the
    // step.
    for (int i = static_cast<int>(days_.size()) - 1; i >= 0; i -= step) {
        const int centre = plot.left() + static_cast<int>(slot * (i + 0.5));
        p.drawLine(centre, plot.bottom(), centre, plot.bottom() + 3);
        QRect label(centre - labelWidth / 2 - 2, plot.bottom() + 3, labelWidth + 4, line);
        // The first label stays inside the widget.
        if (label.left() < 0) label.moveLeft(0);
        if (label.right() > width() - 1) label.moveRight(width() - 1);
        p.drawText(label, Qt::AlignCenter, axisLabel(days_[static_cast<size_t>(i)].day));
    }
}

}  // namespace velmora
