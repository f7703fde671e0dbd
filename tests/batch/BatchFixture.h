#pragma once
// A SQLite console database with three agents, the .xls fixtures written by
// xlwt, and a message-box answerer that records what the tools said.
#include "platform/db/Connection.h"
#include "platform/db/Query.h"
#include "server/batch/BatchToolDialog.h"
#include "server/database/Database.h"
#include "tests/support/SqliteSettings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace batchtest {

// The fixtures written by make_xls.py at build time.
inline QString fixtureDir() { return QStringLiteral(BATCH_FIXTURE_DIR); }
inline QString fixture(const char *name) { return fixtureDir() + u'/' + QString::fromLatin1(name); }

// Answers every message box that comes up: records its text, presses `button`
// (the default button when NoButton).
class Answerer {
public:
    explicit Answerer(QMessageBox::StandardButton button = QMessageBox::NoButton) : button_(button) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || box->property("answered").toBool()) return;
            box->setProperty("answered", true);
            seen << box->text();
            QAbstractButton *b = box->defaultButton();
            if (button_ != QMessageBox::NoButton && box->button(button_)) b = box->button(button_);
            if (!b) b = box->buttons().value(0);
            b->click();
        });
        timer_.start();
    }
    QStringList seen;

private:
    QTimer timer_;
    QMessageBox::StandardButton button_;
};

class BatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        norvex::InstallDatabase();
        connection.setSettings(testsupport::newSqliteIn(dir.path()));
        connection.open();
        for (auto [name, line] : {std::pair{"zhang", "801"}, {"li", "802"}, {"wang", "803"}})
            db::exec(connection, QStringLiteral("insert into tuser (aname,lineid) values (?,?)"),
                     {QString::fromLatin1(name), QString::fromLatin1(line)});
        env.connection = &connection;
        env.writeLog = [this](const QString &text) { log << text; };
        env.programDir = dir.path() + u'/';
        env.title = QStringLiteral("Kesta商务电话管理软件-服务器端");
        env.sheetReader = QStringLiteral(KESTA_PROGRAM_DIR "/SheetReader");
    }

    int count(const QString &sql, const QVariantList &values = {}) {
        QSqlQuery q = db::exec(connection, sql, values);
        return q.next() ? q.value(0).toInt() : -1;
    }
    int tasksOf(const QString &line) {
        return count(QStringLiteral("select count(*) from calltask where lineid=? and calljg=8"), {line});
    }

    QTemporaryDir dir;
    db::Connection connection{QStringLiteral("UniConnection1")};
    norvex::batch::BatchEnvironment env;
    QStringList log;
};

} // namespace batchtest
