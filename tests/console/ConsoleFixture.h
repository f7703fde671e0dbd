#pragma once
// A started server program with the embedded database, a client of its service,
// and the path picker's reply sent the way Ambrel sends it.
#include "tests/console/StartupFixture.h"

#include "platform/db/Query.h"
#include "platform/os/CopyData.h"
#include "server/service/HTTPChatLibrary_Intf.h"
#include "tests/support/ClientDataSet.h"

#include <future>

class ConsoleFixture : public StartupFixture {
protected:
    void TearDown() override {
        client_.reset();
        program_.reset();
        StartupFixture::TearDown();
    }
    // databaseback and backDay as the configuration holds them.
    void start(bool autoBackup = false, bool daily = true) {
        program_ = startOnFreePort([&](int port) {
            writeTemplate(QStringLiteral("[SYSTEM]\nPORT=%1\nAutoRun=0\n[DATABASE]\nPROVIDER=SQLite\nSERVER=\n"
                                         "DBNAME=phonecall\nUSERNAME=\nPASSWORD=\ndatabaseback=%2\nbackDay=%3\n")
                              .arg(port)
                              .arg(autoBackup ? 1 : 0)
                              .arg(daily ? 1 : 0));
        });
        ASSERT_NE(program_, nullptr);
        ASSERT_TRUE(w().ROServer.Active());
    }
    norvex::TDBServerMainForm &w() { return *program_->mainForm; }

    void sql(const QString &statement, const QVariantList &values = {}) {
        db::exec(w().UniConnection1, statement, values);
    }
    int rows(const QString &table) {
        QSqlQuery q = db::exec(w().UniConnection1, QStringLiteral("select count(*) from ") + table);
        return q.next() ? q.value(0).toInt() : -1;
    }

    // Sends `path` to the window titled `caption` from another thread, as Ambrel
    // does from its process, answering the message boxes the handler shows
    // (by `answer`, else closing them); returns their texts.
    QStringList reply(const QString &caption, const QString &path, bool *delivered = nullptr,
                      const testsupport::ModalAnswerer::Answer &answer = {}) {
        testsupport::ModalAnswerer modals(answer);
        auto sent = std::async(std::launch::async, [&] {
            return os::sendCopyData(caption, 1624, 74, os::copyDataFromText(path), testsupport::kHangGuardMs);
        });
        testsupport::waitFor([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        const bool ok = sent.get();
        if (delivered) *delivered = ok;
        return modals.seen();
    }

    // An agent's client, logged in as "agent" (added to tuser when missing).
    IHTTPChatService &client() {
        if (!client_) {
            if (rows(QStringLiteral("tuser where aname = 'agent'")) == 0)
                sql(QStringLiteral("insert into tuser (aname, apassword) values ('agent', 'pw')"));
            service_.Channel =
                std::make_shared<remoting::TROHTTPClientChannel>(QStringLiteral("http://127.0.0.1:%1/BIN").arg(port_));
            auto message = std::make_shared<remoting::BinMessage>();
            message->ClientID = QUuid::createUuid();
            service_.Message = message;
            client_ = service_.As<IHTTPChatService>();
            QByteArray a, b, c, d, e, f;
            EXPECT_TRUE(client_->Userlogin("agent", "pw", a, b, c, d, e, f));
        }
        return *client_;
    }
    // The call tasks' names as a client's SelectData pages them.
    QStringList taskNames() {
        qint32 count = 0, pages = 0;
        auto packet = client().SelectData(100, 1, "id", "id, callname", "calltask", "", "", count, pages);
        if (!packet) return {QStringLiteral("(no page)")};
        provider::ClientDataSet cds;
        cds.loadBinary(packet.get());
        QStringList names;
        for (int i = 0; i < cds.rowCount(); ++i) names << cds.value(i, QStringLiteral("callname")).toString();
        return names;
    }

    std::unique_ptr<norvex::NorvexProgram> program_;
    remoting::TRORemoteService service_{QStringLiteral("svc")};
    std::shared_ptr<IHTTPChatService> client_;
};
