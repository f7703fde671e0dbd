// A mistyped database name left on the console's connection (保存, then 否 to
// the question) reaches no tool as a new, empty database: the backup, a batch
// tool and the rights check each fail naming the file, and none makes it. The
// boxes are looked at as drawn (saved under KESTA_LOOK_DIR when it is set).
#include "tests/console/ConsoleFixture.h"

#include "server/batch/CallTaskImportWindow.h"
#include "server/host/ServerConfig.h"
#include "tests/support/TestFiles.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

using namespace norvex;

namespace {

void keepPicture(QWidget *w, const QString &name) {
    const QString dir = qEnvironmentVariable("KESTA_LOOK_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// What a message box shows: its caption, its buttons' texts in their order on
// screen, and its text; with failures where anything of it is cut off.
struct Box {
    QString title;
    QStringList buttons;
    QString text;
};
Box lookAt(QMessageBox *box, const QString &picture) {
    keepPicture(box, picture);
    Box seen{box->windowTitle(), {}, box->text()};
    QList<QAbstractButton *> buttons = box->buttons();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton *a, QAbstractButton *b) { return a->x() < b->x(); });
    for (QAbstractButton *b : buttons) {
        seen.buttons << b->text();
        EXPECT_LE(b->sizeHint().width(), b->width()) << b->text().toStdString();
    }
    // Room for the caption in a bold title bar beside its icon and buttons.
    QFont bold = box->font();
    bold.setBold(true);
    const QFontMetrics fm(bold);
    EXPECT_GE(box->width(), fm.horizontalAdvance(box->windowTitle()) + 4 * fm.height());
    // The text whole, on as many lines as it takes.
    auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    EXPECT_NE(label, nullptr);
    if (label) {
        if (label->wordWrap())
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << box->text().toStdString();
        else
            EXPECT_LE(label->sizeHint().width(), label->width()) << box->text().toStdString();
    }
    return seen;
}

void PrintTo(const Box &b, std::ostream *os) {
    *os << b.title.toStdString() << " [" << b.buttons.join(u'|').toStdString() << "] " << b.text.toStdString();
}
bool operator==(const Box &a, const Box &b) { return a.title == b.title && a.buttons == b.buttons && a.text == b.text; }

class MistypedDatabase : public ConsoleFixture {
protected:
    QString file(const QString &name) const {
        return home_.dataDir() + QLatin1Char('/') + name + QStringLiteral(".db");
    }
    // The database files of the per-user folder.
    QStringList databases() const { return QDir(home_.dataDir()).entryList({QStringLiteral("*.db")}, QDir::Files); }
};

TEST_F(MistypedDatabase, NoToolMakesItAndEachSaysWhichFileIsMissing) {
    start();
    w().show();
    sql(QStringLiteral("insert into tuser (aname, lineid) values ('zhang', '801')"));
    const QByteArray config = testsupport::readFile(home_.configFile());
    const QString typo = file(QStringLiteral("newdb"));
    const QString missing = QStringLiteral("数据库文件“%1”不存在").arg(typo);
    ASSERT_EQ(databases(), QStringList{QStringLiteral("phonecall.db")});

    // 配置数据库: "newdb", 保存, and 否 to the question, then 退出.
    QList<Box> boxes;
    {
        QWidget *last = nullptr;
        testsupport::ModalAnswerer modals([&](QWidget *modal) {
            const bool fresh = modal != last;
            last = modal;
            if (!fresh) return;
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                boxes << lookAt(box, QStringLiteral("mistyped-question"));
                QMetaObject::invokeMethod(box->button(QMessageBox::No), "click", Qt::QueuedConnection);
            } else if (auto *form = qobject_cast<TDatasetForm *>(modal)) {
                const bool typed = form->Edit2->text() == QStringLiteral("newdb");
                form->Edit2->setText(QStringLiteral("newdb"));
                QMetaObject::invokeMethod(typed ? form->Button3 : form->Button2, "click", Qt::QueuedConnection);
            }
        });
        w().AdvGlowButton4->click();
    }
    EXPECT_EQ(boxes, (QList<Box>{{kApplicationTitle,
                                  {QStringLiteral("是(&Y)"), QStringLiteral("否(&N)")},
                                  QStringLiteral("数据库文件“%1”不存在，是否创建一个新的空数据库？").arg(typo)}}));
    // The console keeps what was typed; nothing is written or made.
    EXPECT_EQ(w().UniConnection1.settings().database, QStringLiteral("newdb"));
    EXPECT_EQ(testsupport::readFile(home_.configFile()), config);
    EXPECT_EQ(databases(), QStringList{QStringLiteral("phonecall.db")});

    // 数据库备份 to a file the picker names: no backup of nothing, no success.
    boxes.clear();
    const QString target = home_.path() + QStringLiteral("/copy.bak");
    w().N11Click();
    reply(kApplicationTitle, target, nullptr, [&](QWidget *modal) {
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxes << lookAt(box, QStringLiteral("mistyped-backup"));
            box->button(QMessageBox::Ok)->click();
        }
    });
    EXPECT_EQ(boxes, (QList<Box>{{kApplicationTitle, {QStringLiteral("确定")}, missing}}));
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(w().ROServer.Active()) << "a failed backup leaves the agents' endpoint running";
    EXPECT_EQ(databases(), QStringList{QStringLiteral("phonecall.db")});
    EXPECT_TRUE(dayLog().contains(QStringLiteral("The database file \"%1\" does not exist").arg(typo)))
        << dayLog().toStdString();

    // 批量拨打号码分配: the failure over the tool's window, whose agent list
    // stays empty rather than showing a new database's.
    boxes.clear();
    int agentRows = -1;
    {
        testsupport::ModalAnswerer modals([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                boxes << lookAt(box, QStringLiteral("mistyped-batch-box"));
                box->button(QMessageBox::Ok)->click();
            } else if (auto *tool = qobject_cast<batch::TImportCallTaskForm *>(modal); tool && !boxes.isEmpty()) {
                keepPicture(tool, QStringLiteral("mistyped-batch-window"));
                agentRows = tool->DBAdvGrid1->rowCount();
                tool->close();
            }
        });
        w().N24->trigger();
    }
    EXPECT_EQ(boxes, (QList<Box>{{kApplicationTitle, {QStringLiteral("确定")}, missing}}));
    EXPECT_EQ(agentRows, 0);
    EXPECT_EQ(databases(), QStringList{QStringLiteral("phonecall.db")});

    // 获取管理员权限: the password is asked for, then the check names the file.
    boxes.clear();
    {
        testsupport::ModalAnswerer modals([&](QWidget *modal) {
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                boxes << lookAt(box, QStringLiteral("mistyped-rights"));
                box->button(QMessageBox::Ok)->click();
            } else if (auto *edit = modal->findChild<QLineEdit *>(QStringLiteral("Edit"))) {
                edit->setText(QStringLiteral("secret"));
                modal->findChild<QPushButton *>(QStringLiteral("OKButton"))->click();
            }
        });
        w().N21->trigger();
    }
    EXPECT_EQ(boxes, (QList<Box>{{kApplicationTitle, {QStringLiteral("确定")}, missing}}));
    EXPECT_FALSE(w().N23->menuAction()->isVisible());
    EXPECT_EQ(databases(), QStringList{QStringLiteral("phonecall.db")});
}

} // namespace
