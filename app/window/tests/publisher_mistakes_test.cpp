// Easy mistakes of a publisher, each through the window's widgets: a
// mistyped or missing update file, texts the table cannot store, names the
// API path cannot carry, 修改 and the API tools without a selected project,
// the selection after 刷新项目表, the size and digest of the update data,
// message boxes that show their whole title and text, and removing a
// project.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>

#include "app/window/project_tab.h"
#include "app/window/tests/window_fixture.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "projects/sha256.h"
#include "store/mem_database.h"

namespace velmora {

class PublisherMistakesTest : public QObject {
    Q_OBJECT

private:
    using Row = QStringList;

    static QTreeWidget* list(WindowFixture& f) { return f.find<QTreeWidget>("超级列表框1"); }
    static QList<Row> listRows(WindowFixture& f) {
        QList<Row> rows;
        for (int i = 0; i < list(f)->topLevelItemCount(); ++i) {
            Row r;
            for (int c = 0; c < 6; ++c) r << list(f)->topLevelItem(i)->text(c);
            rows << r;
        }
        return rows;
    }
    static std::string fileBytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string tableBytes(WindowFixture& f) { return fileBytes(f.configFolder() / "sjk.dll"); }
    static QString writeFile(WindowFixture& f, const char* name, const std::string& bytes) {
        const auto path = f.root() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return QString::fromStdString(path.string());
    }
    static void enter(WindowFixture& f, const QString& name, const QString& version, const QString& path,
                      const QString& address = QStringLiteral("http://dl/a.zip")) {
        f.type("编辑框_项目名称", name);
        f.type("编辑框_是否更新", QStringLiteral("1"));
        f.type("编辑框_最新版本号", version);
        f.type("编辑框_更新地址", address);
        f.type("编辑框_更新文件路径", path);
    }
    static void select(WindowFixture& f, int row) { list(f)->setCurrentItem(list(f)->topLevelItem(row)); }
    static void add(WindowFixture& f, const QString& name, const QString& version, const QString& path) {
        enter(f, name, version, path);
        QVERIFY(f.press("按钮_新增项目"));
        f.takeMessages();
    }
    // The open message boxes, without closing them.
    static QList<QMessageBox*> openBoxes(WindowFixture& f) {
        QCoreApplication::processEvents();
        QList<QMessageBox*> boxes;
        for (QMessageBox* box : f.window().findChildren<QMessageBox*>()) {
            if (box->isVisible()) boxes << box;
        }
        return boxes;
    }

private slots:
    // Rows 1, 2, 7, 8 and 10 of the mistakes, and 修改 without a selection:
    // each is refused with a message that says why, and neither the list
    // nor the table file changes.
    void refusalsSayWhyAndChangeNothing() {
        WindowFixture f;
        const QString file = writeFile(f, "app-1.0.2.zip", "GOOD BYTES");
        const QString typo = QString::fromStdString((f.root() / "app-1.0.3.zp").string());
        const QString folder = QString::fromStdString(f.root().string());
        add(f, QStringLiteral("demo"), QStringLiteral("1.0.2"), file);

        enum class Act { Add, ModifyFirst, ModifyNone, GenerateApi, TestAll };
        struct Case {
            const char* why;
            Act act;
            QString name, version, path, address;
            QString says;  // the message starts with it
        };
        const QString a = QStringLiteral("http://dl/a.zip");
        const Case cases[] = {
            {"modify with a mistyped path", Act::ModifyFirst, "demo", "1.0.3", typo, a,
             "更新文件无法读取,项目未修改:" + typo + "(文件不存在)"},
            {"modify with a folder", Act::ModifyFirst, "demo", "1.0.3", folder, a,
             "更新文件无法读取,项目未修改:" + folder + "(这是一个文件夹,不是文件)"},
            {"add with a missing file", Act::Add, "ghost", "1.0", typo, a,
             "更新文件无法读取,项目未添加:" + typo + "(文件不存在)"},
            {"add with the state of a selected row", Act::Add, "ghost", "1.0", "有", a,
             "更新数据框里的\"有\"是所选项目的数据状态"},
            {"name without GBK form", Act::Add, "app😀한", "1.0", "", a,
             "项目名称含有 GBK 无法保存的字符:U+1F600 U+D55C,请去掉这些字符"},
            {"address without GBK form", Act::ModifyFirst, "demo", "1.0", "有", "http://dl/😀", "更新地址含有 GBK 无法保存的字符"},
            {"1000 characters", Act::Add, QString(1000, 'x'), "1.0", "", a, "项目名称过长"},
            {"11 Chinese characters", Act::Add, "一二三四五六七八九十百", "1.0", "", a,
             "项目名称过长:客户端访问的路径 /gx/名称/zxbbh 最多 100 字节,名称经 UTF8 的 URL编码后最多 91 字节"},
            {"rename to a name too long", Act::ModifyFirst, QString(92, 'x'), "1.0", "有", a, "项目名称过长"},
            {"modify with no row selected", Act::ModifyNone, "demo", "1.0.3", "有", a, "请先在项目列表中选择一个项目"},
            {"生成API with no row selected", Act::GenerateApi, "demo", "1.0", "", a, "请先在项目列表中选择一个项目"},
            {"测试所有API with no row selected", Act::TestAll, "demo", "1.0", "", a, "请先在项目列表中选择一个项目"},
        };
        const QList<Row> rowsBefore = listRows(f);
        const std::string tableBefore = tableBytes(f);
        for (const Case& c : cases) {
            list(f)->clearSelection();
            list(f)->setCurrentItem(nullptr);
            if (c.act == Act::ModifyFirst) select(f, 0);
            enter(f, c.name, c.version, c.path, c.address);
            switch (c.act) {
                case Act::Add:
                    QVERIFY(f.press("按钮_新增项目"));
                    break;
                case Act::ModifyFirst:
                case Act::ModifyNone:
                    QVERIFY(f.press("按钮_修改项目"));
                    break;
                case Act::GenerateApi:
                    f.find<QAction>("生成API")->trigger();
                    break;
                case Act::TestAll:
                    f.window().testAllApis();
                    break;
            }
            const QStringList messages = f.takeMessages();
            QVERIFY2(messages.size() == 1, c.why);
            QVERIFY2(messages[0].startsWith(c.says), qPrintable(QString::fromUtf8(c.why) + ": " + messages[0]));
            QVERIFY2(listRows(f) == rowsBefore, c.why);
            QVERIFY2(tableBytes(f) == tableBefore, c.why);
        }
        // 生成API wrote nothing either.
        QCOMPARE(f.find<QPlainTextEdit>("编辑框_情况")->toPlainText(), QString());

        // The longest names that fit are stored and listed as typed.
        for (const QString& name : {QStringLiteral("一二三四五六七八九十"), QString(91, 'x')}) {
            enter(f, name, "1.0", "");
            QVERIFY(f.press("按钮_新增项目"));
            QCOMPARE(f.takeMessages(), QStringList());
            QCOMPARE(listRows(f).last()[1], name);
        }
        // Emptying the path box still clears the data, as before.
        select(f, 0);
        f.type("编辑框_更新文件路径", QString());
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList());
        QCOMPARE(listRows(f)[0][5], QStringLiteral("无"));
    }

    // The update file's size and SHA-256 show in the message after a change
    // and in the tooltip of the "数据" cell, also after a restart.
    void theUpdateDataShowsItsSizeAndDigest() {
        WindowFixture f;
        const std::string bytes = "UPDATE 1.0.3";
        const QString file = writeFile(f, "app-1.0.3.zip", bytes);
        const QString digest = QString::fromStdString(sha256Hex(bytes));
        enter(f, QStringLiteral("demo"), "1.0.3", file);
        QVERIFY(f.press("按钮_新增项目"));
        QCOMPARE(f.takeMessages(),
                 QStringList{"已载入更新文件:" + file + "\n大小:12 字节\nSHA-256:" + digest});
        QCOMPARE(list(f)->topLevelItem(0)->toolTip(5), "大小:12 字节\nSHA-256:" + digest);
        add(f, QStringLiteral("bare"), "1.0", "");
        QCOMPARE(list(f)->topLevelItem(1)->toolTip(5), QStringLiteral("没有更新数据"));
        f.restart();
        QCOMPARE(list(f)->topLevelItem(0)->toolTip(5), "大小:12 字节\nSHA-256:" + digest);
    }

    // Row 9: after 刷新项目表 the selected project stays selected, the boxes
    // keep what was typed, and 修改 changes that project.
    void refreshKeepsTheSelectedProject() {
        WindowFixture f;
        for (const char* name : {"a", "b", "c"}) add(f, QString::fromUtf8(name), "1", "");
        select(f, 1);
        f.type("编辑框_最新版本号", QStringLiteral("2.0"));
        QSignalSpy refreshed(&f.window().projectTab(), &ProjectTab::listRefreshed);
        f.find<QAction>("刷新项目表")->trigger();
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(f.window().projectTab().selectedId(), QStringLiteral("2"));
        QCOMPARE(f.text("编辑框_最新版本号"), QStringLiteral("2.0"));
        QVERIFY(f.press("按钮_修改项目"));
        QCOMPARE(f.takeMessages(), QStringList());
        QCOMPARE(listRows(f)[1], (Row{"2", "b", "1", "2.0", "http://dl/a.zip", "无"}));
    }

    // Row 11: a short message and a long one; both boxes carry the window's
    // caption and are wide enough for it and for every line of their text.
    void messageBoxesShowTheirTitleAndWholeText() {
        WindowFixture f;
        const QString file = writeFile(f, "a.zip", "x");
        add(f, QStringLiteral("demo"), "1", "");
        enter(f, QStringLiteral("demo"), "1", "");
        QVERIFY(f.press("按钮_新增项目"));  // "项目已存在"
        enter(f, QStringLiteral("other"), "1", file);
        QVERIFY(f.press("按钮_新增项目"));  // the loaded file, with its 64-digit digest
        const QList<QMessageBox*> boxes = openBoxes(f);
        QCOMPARE(boxes.size(), 2);
        for (QMessageBox* box : boxes) {
            QCOMPARE(box->windowTitle(), QStringLiteral("Velmora_自动更新服务器"));
            const QFontMetrics metrics(box->font());
            QVERIFY(box->width() >= metrics.horizontalAdvance(box->windowTitle()) + 100);
            auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            for (const QString& line : label->text().split('\n')) {
                QVERIFY2(label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(line), qPrintable(line));
            }
            QVERIFY(label->height() >= label->heightForWidth(label->width()));
        }
        f.takeMessages();
    }

    // Row 12: 删除项目 asks first, removes and saves at once, and is refused
    // while another program holds the table.
    void aProjectCanBeRemovedAfterAQuestion() {
        WindowFixture f;
        for (const char* name : {"keep", "mistake"}) add(f, QString::fromUtf8(name), "1", "");
        auto answer = [&f](QMessageBox::StandardButton button) {
            f.find<QAction>("删除项目")->trigger();
            QMessageBox* question = nullptr;
            QTRY_VERIFY((question = f.window().findChild<QMessageBox*>(QStringLiteral("删除项目_确认"))));
            QVERIFY(question->text().startsWith(QStringLiteral("确定删除项目\"mistake\"(ID 2)吗")));
            QCOMPARE(question->windowTitle(), QStringLiteral("Velmora_自动更新服务器"));
            question->button(button)->click();
            QCoreApplication::processEvents();
            QVERIFY(f.waitForChange());
        };
        list(f)->setCurrentItem(nullptr);
        f.find<QAction>("删除项目")->trigger();
        QCOMPARE(f.takeMessages(), QStringList{QStringLiteral("请先在项目列表中选择一个项目")});

        select(f, 1);
        const std::string before = tableBytes(f);
        answer(QMessageBox::No);
        QCOMPARE(listRows(f).size(), 2);
        QCOMPARE(tableBytes(f), before);

        // Another program (a second window) has the table meanwhile: refused.
        {
            MessageNotifier notifier;
            UpdateService service(&notifier);
            MainWindow second(service, notifier);
            auto* secondList = second.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
            secondList->setCurrentItem(secondList->topLevelItem(1));
            QCoreApplication::processEvents();
            for (QMessageBox* box : second.findChildren<QMessageBox*>()) box->close();
            second.findChild<QAction*>(QStringLiteral("删除项目"))->trigger();
            QCoreApplication::processEvents();
            QStringList messages;
            for (QMessageBox* box : second.findChildren<QMessageBox*>()) {
                if (box->isVisible()) messages << box->text();
            }
            QCOMPARE(messages.size(), 1);
            QVERIFY(messages[0].startsWith(QStringLiteral("项目表已被另一个程序打开")));
            QCOMPARE(secondList->topLevelItemCount(), 2);
            second.close();
        }
        QCOMPARE(tableBytes(f), before);

        select(f, 1);
        answer(QMessageBox::Yes);
        QCOMPARE(listRows(f), (QList<Row>{{"1", "keep", "1", "1", "http://dl/a.zip", "无"}}));
        MemDatabase table;
        QVERIFY(table.open(projectTableFile(), {}));
        QCOMPARE(table.recordCount(), 1);
        f.restart();
        QCOMPARE(listRows(f).size(), 1);
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::PublisherMistakesTest)
#include "publisher_mistakes_test.moc"
