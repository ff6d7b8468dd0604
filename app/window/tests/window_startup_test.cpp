// Start-up and shutdown of the window: the folders and files of a first
// start, the edit boxes that come back after a restart (and those that do
// not), the password that travels packed, and the caption.
#include <QComboBox>
#include <QMessageBox>
#include <QTreeWidget>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "app/window/tests/window_fixture.h"
#include "platform/ini_profile.h"
#include "platform/text_codec.h"
#include "projects/project_table_file.h"
#include "store/mem_database.h"

namespace velmora {

class WindowStartupTest : public QObject {
    Q_OBJECT

private:
    static std::string storedValue(WindowFixture& f, const char* key) {
        const FsPath ini((f.configFolder() / "pz.ini.ini").string());
        return gbkToUtf8(readProfileString(ini, utf8ToGbk("编辑框"), utf8ToGbk(key)));
    }

private slots:
    void firstStartPreparesFoldersAndClosingWritesBothFiles() {
        WindowFixture f;
        const auto drive = f.root() / "velmora-update-server";
        QVERIFY(std::filesystem::is_directory(f.configFolder()));
        QVERIFY(std::filesystem::is_regular_file(drive / "To configure" / "本文件夹请勿删除.txt"));
        QVERIFY(std::filesystem::is_regular_file(drive / "log" / "说明.txt"));
        QCOMPARE(f.find<QTreeWidget>("超级列表框1")->topLevelItemCount(), 0);
        QCOMPARE(f.window().windowTitle(), QStringLiteral("Velmora_自动更新服务器"));
        // Connecting to the database ran once: only the start button of the three is on.
        QVERIFY(!f.button("按钮_链接数据库")->isEnabled());
        QVERIFY(f.button("按钮_启动所有服务")->isEnabled());
        QVERIFY(!f.button("按钮_停止所有服务")->isEnabled());
        QVERIFY(!f.button("按钮_刷新服务器情况")->isEnabled());
        // The table is not written before the window closes (nothing was added).
        QVERIFY(!std::filesystem::exists(f.configFolder() / "sjk.dll"));

        f.close();
        QVERIFY(std::filesystem::is_regular_file(f.configFolder() / "sjk.dll"));
        QVERIFY(std::filesystem::is_regular_file(f.configFolder() / "pz.ini.ini"));
        QCOMPARE(storedValue(f, "编辑框_服务器配置_监听IP"), std::string("0.0.0.0"));
    }

    void restartRestoresEveryEditBoxButTheProjectBoxes() {
        WindowFixture f;
        struct Box {
            const char* name;
            const char* typed;
            const char* afterRestart;
        };
        const Box boxes[] = {
            {"编辑框_服务器配置_工作端口", "8123", "8123"},
            {"编辑框_服务器配置_监听IP", "", "0.0.0.0"},  // cleared: the form default
            {"编辑框_服务器配置_超时时间", "", "5"},
            {"编辑框_服务器配置_服务器名称", "我的服务器", "我的服务器"},
            {"编辑框_数据库_账号", "admin", "admin"},
            {"编辑框_更新文件路径", "/tmp/some file.zip", "/tmp/some file.zip"},
            // Saved like every box, but the server does not run after a
            // restart: the box shows its form text, not the last run's time.
            {"编辑框_服务器_启动时间", "启动时间:2024-03-05 09:05:03", "启动时间:"},
            {"编辑框_项目名称", "demo", ""},
            {"编辑框_是否更新", "1", ""},
            {"编辑框_最新版本号", "2.0", ""},
            {"编辑框_更新地址", "https://example.com/a.zip", ""},
        };
        for (const Box& b : boxes) f.type(b.name, QString::fromUtf8(b.typed));
        f.find<QComboBox>("组合框_服务器配置_服务器编码")->setCurrentIndex(1);

        f.restart();
        for (const Box& b : boxes) {
            QVERIFY2(f.text(b.name) == QString::fromUtf8(b.afterRestart), b.name);
        }
        QCOMPARE(f.find<QComboBox>("组合框_服务器配置_服务器编码")->currentText(), QStringLiteral("GB2312"));
        // The project boxes never reach the file.
        std::ifstream in(f.configFolder() / "pz.ini.ini", std::ios::binary);
        std::stringstream whole;
        whole << in.rdbuf();
        QVERIFY(whole.str().find(utf8ToGbk("编辑框_项目名称")) == std::string::npos);
        QVERIFY(whole.str().find(utf8ToGbk("编辑框_更新文件路径")) != std::string::npos);
    }

    // A path GBK cannot write is not stored with "?" in it, nor is the older
    // stored path left to come back: after a restart the box shows the form's
    // own text.
    void aPathGbkCannotWriteComesBackAsTheFormDefault() {
        WindowFixture f;
        f.type("编辑框_更新文件路径", QStringLiteral("/tmp/old.zip"));
        f.restart();
        QCOMPARE(f.text("编辑框_更新文件路径"), QStringLiteral("/tmp/old.zip"));
        f.type("编辑框_更新文件路径", QString::fromUtf8("/home/bjørn/app.zip"));
        f.restart();
        QCOMPARE(f.text("编辑框_更新文件路径"), QString());
        QCOMPARE(storedValue(f, "编辑框_更新文件路径"), std::string());
    }

    void passwordIsStoredPackedAndShownPlain_data() {
        QTest::addColumn<QString>("password");
        QTest::newRow("plain") << QStringLiteral("s3cret");
        QTest::newRow("percent") << QStringLiteral("50%off");
        QTest::newRow("separator") << QStringLiteral("a%ub");
        QTest::newRow("chinese") << QStringLiteral("数据库密码");
    }
    void passwordIsStoredPackedAndShownPlain() {
        QFETCH(QString, password);
        WindowFixture f;
        QLineEdit* box = f.edit("编辑框_数据库_密码");
        QCOMPARE(box->echoMode(), QLineEdit::Password);
        box->setText(password);
        f.close();
        const std::string stored = storedValue(f, "编辑框_数据库_密码");
        QVERIFY(!stored.empty());
        QVERIFY(stored != password.toStdString());
        QVERIFY(stored.find_first_not_of("0123456789%u") == std::string::npos);

        f.restart();
        QCOMPARE(f.text("编辑框_数据库_密码"), password);
        // A second round trip keeps it too.
        f.restart();
        QCOMPARE(f.text("编辑框_数据库_密码"), password);
    }

    void aSecondWindowOnTheSameTableNeverWritesIt() {
        WindowFixture f;
        f.type("编辑框_项目名称", QStringLiteral("first"));
        QVERIFY(f.press("按钮_新增项目"));
        QCOMPARE(f.takeMessages(), QStringList());

        // Another window (another program) on the same folder.
        {
            MessageNotifier notifier;
            UpdateService service(&notifier);
            MainWindow second(service, notifier);
            QCoreApplication::processEvents();
            QStringList messages;
            for (QMessageBox* box : second.findChildren<QMessageBox*>()) messages << box->text();
            QCOMPARE(messages.size(), 1);
            QVERIFY(messages[0].startsWith(QStringLiteral("项目表已被另一个程序打开")));
            auto* add = second.findChild<QPushButton*>(QStringLiteral("按钮_新增项目"));
            QVERIFY(!add->isEnabled());
            QCOMPARE(second.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItemCount(), 1);

            // The first window adds meanwhile; the second's close must not undo it.
            f.type("编辑框_项目名称", QStringLiteral("second"));
            QVERIFY(f.press("按钮_新增项目"));
            QCOMPARE(f.takeMessages(), QStringList());
            second.close();
        }
        MemDatabase table;
        QVERIFY(table.open(projectTableFile(), {}));
        QCOMPARE(table.recordCount(), 2);
    }

    void emptyPasswordStaysEmptyAndAnUnpackableOneComesBackEmpty() {
        WindowFixture f;
        f.close();
        QCOMPARE(storedValue(f, "编辑框_数据库_密码"), std::string());
        // Written by hand, not packed.
        writeProfileString(FsPath((f.configFolder() / "pz.ini.ini").string()), utf8ToGbk("编辑框"),
                           utf8ToGbk("编辑框_数据库_密码"), "plain");
        f.restart();
        QCOMPARE(f.text("编辑框_数据库_密码"), QString());
    }
};

}  // namespace velmora

QTEST_MAIN(velmora::WindowStartupTest)
#include "window_startup_test.moc"
