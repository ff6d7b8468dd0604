// Qt's own texts in the window are Chinese like the window's: with Debian's
// Qt translations loaded (as the program does at start), a message box's
// standard buttons and an edit box's context menu read Chinese.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <memory>

#include "app/window/translations.h"

namespace velmora {

class ChineseTextsTest : public QObject {
    Q_OBJECT

private slots:
    void standardButtonsAndEditMenusReadChinese() {
        QVERIFY2(loadChineseTranslations(*QCoreApplication::instance()),
                 "qtbase_zh_CN.qm missing: scripts/setup.sh installs qt6-translations-l10n");
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No);
        const struct {
            QMessageBox::StandardButton button;
            const char* chinese;
        } buttons[] = {{QMessageBox::Ok, "确定"}, {QMessageBox::Yes, "是"}, {QMessageBox::No, "否"}};
        for (const auto& b : buttons) {
            const QString text = box.button(b.button)->text();
            QVERIFY2(text.startsWith(QString::fromUtf8(b.chinese)), qPrintable(text));
        }

        QLineEdit edit;
        edit.setText(QStringLiteral("text"));
        const std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        QStringList texts;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator()) texts << a->text();
        }
        QVERIFY(!texts.isEmpty());
        QVERIFY2(texts.join(' ').contains(QStringLiteral("复制")), qPrintable(texts.join(", ")));
        for (const QString& t : texts) QVERIFY2(!t.contains(QStringLiteral("Copy")), qPrintable(t));
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::ChineseTextsTest)
#include "chinese_texts_test.moc"
