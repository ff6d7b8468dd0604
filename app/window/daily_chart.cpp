#include "app/window/daily_chart.h"

#include <QPainter>
#include <algorithm>

#include "stats/local_day.h"

namespace velmora {
namespace {

const QColor kChecks(70, 130, 180);    // steel blue
const QColor kDownloads(230, 140, 40); // orange

QString dateLabel(DayNumber day) { return QString::fromStdString(dayText(day)); }

}  // namespace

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

DailyChart::DailyChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("图表_每日统计"));
    setMinimumHeight(140);
}

void DailyChart::setSeries(const QString& title, std::vector<DayPoint> days) {
    title_ = title;
    days_ = std::move(days);
    update();
}

void DailyChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().base());
    p.setPen(palette().text().color());
    const QFontMetrics fm = p.fontMetrics();
    const int line = fm.height();

    uint64_t largest = 0;
    for (const DayPoint& d : days_) largest = std::max({largest, d.checks, d.downloads});
    const QString heading =
        title_.isEmpty() ? QStringLiteral("每日检查与下载") : title_ + QStringLiteral(" — 近%1天每日检查与下载").arg(days_.size());
    p.drawText(QRect(4, 2, width() - 8, line), Qt::AlignLeft | Qt::AlignVCenter, heading);

    // The legend on the heading's line, at the right.
    int x = width() - 4;
    for (const auto& [color, text] : {std::pair{kDownloads, QStringLiteral("下载 (gxwj)")},
                                      std::pair{kChecks, QStringLiteral("检查 (sfgx)")}}) {
        const int w = fm.horizontalAdvance(text);
        x -= w;
        p.drawText(QRect(x, 2, w, line), Qt::AlignVCenter, text);
        x -= line;
        p.fillRect(QRect(x + 2, 2 + line / 4, line / 2, line / 2), color);
        x -= 8;
    }

    if (days_.empty() || largest == 0) {
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("暂无统计"));
        return;
    }

    const uint64_t top = chartScaleTop(largest);
    const QString topText = QString::number(top);
    const int left = fm.horizontalAdvance(topText) + 8;
    const QRect plot(left, 2 + line + 4, width() - left - 6, height() - (2 + line + 4) - line - 6);
    if (plot.width() < static_cast<int>(days_.size()) || plot.height() < 10) return;

    // Scale: the top value and zero, a faint line at the top and half way.
    p.drawText(QRect(0, plot.top() - line / 2, left - 4, line), Qt::AlignRight | Qt::AlignVCenter, topText);
    p.drawText(QRect(0, plot.bottom() - line / 2, left - 4, line), Qt::AlignRight | Qt::AlignVCenter,
               QStringLiteral("0"));
    QColor faint = palette().mid().color();
    p.setPen(QPen(faint, 1, Qt::DotLine));
    p.drawLine(plot.left(), plot.top(), plot.right(), plot.top());
    p.drawLine(plot.left(), plot.center().y(), plot.right(), plot.center().y());
    p.setPen(palette().text().color());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());

    const double slot = static_cast<double>(plot.width()) / static_cast<double>(days_.size());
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

    const QRect below(plot.left(), plot.bottom() + 3, plot.width(), line);
    p.drawText(below, Qt::AlignLeft | Qt::AlignVCenter, dateLabel(days_.front().day));
    p.drawText(below, Qt::AlignRight | Qt::AlignVCenter, dateLabel(days_.back().day));
}

}  // namespace velmora
