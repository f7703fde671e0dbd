// HTTPChatService's database operations. Each works on datasets of its own,
// made for the call on the global data module RODataSnapModule1's connections,
// so no call waits for another's dataset: calls meet only in the database.
#include "server/service/HTTPChatService_Impl.h"

#include "platform/db/ClientStatement.h"
#include "platform/provider/VariantBinary.h"
#include "platform/remoting/Blocking.h"
#include "platform/remoting/LoginThrottle.h"
#include "platform/remoting/Session.h"
#include "platform/text/CodePage.h"
#include "server/service/DataModule.h"
#include "server/service/InputLimits.h"
#include "server/service/ServerConsole.h"

#include <QSqlDatabase>

namespace norvex {

namespace {

// Closes the call's dataset on every way out: its result holds the thread's
// connection (and a read snapshot) until then.
class HeldDataSet {
public:
    explicit HeldDataSet(provider::TDataSet &ds) : ds_(ds) {}
    ~HeldDataSet() { ds_.Close(); }
    HeldDataSet(const HeldDataSet &) = delete;
    HeldDataSet &operator=(const HeldDataSet &) = delete;

private:
    provider::TDataSet &ds_;
};

QVariant fieldValue(const db::ResultRows &rows, const QString &column) {
    if (rows.columns().indexOf(column) < 0)
        throw kesta::DatabaseError(QStringLiteral("Field '%1' not found").arg(column));
    return rows.value(column);
}

QString fieldText(const db::ResultRows &rows, const QString &column) {
    const QVariant v = fieldValue(rows, column);
    return (!v.isValid() || v.isNull()) ? QString() : v.toString();
}

bool fieldBoolean(const db::ResultRows &rows, const QString &column) {
    const QVariant v = fieldValue(rows, column);
    if (!v.isValid() || v.isNull()) return false;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
        if (s == QLatin1String("false") || s == QLatin1String("0") || s.isEmpty()) return false;
        throw kesta::ConvertError(QStringLiteral("'%1' is not a valid boolean value").arg(v.toString()));
    }
    return v.toBool();
}

bool isSqlite(const QSqlDatabase &db) { return db.driverName() == QLatin1String("QSQLITE"); }

// The account name compares case-sensitively: SQL Server's Chinese_PRC_CS_AI_WS,
// SQLite's BINARY (the column itself is NOCASE).
QString accountCollation(bool sqlite) {
    return sqlite ? QStringLiteral(" collate BINARY") : QStringLiteral(" collate Chinese_PRC_CS_AI_WS");
}

// The password compares in the column's own collation. Both values are bound.
// On SQLite the table is named in the database file itself (main.), so no
// object of a connection's temporary schema can stand in for it.
QString userloginStatement(bool sqlite) {
    return QStringLiteral("select  a.lineid as lineid,a.outadd as calloutadd,a.inadd as callinadd,a.callip as ipadd,"
                          "  a.mobileadd as mobileadd,a.usertype as usertype from ") +
           (sqlite ? QStringLiteral("main.tuser") : QStringLiteral("tuser")) + QStringLiteral(" a  where a.aname=") +
           QStringLiteral("?") + QStringLiteral(" ") + accountCollation(sqlite) + QStringLiteral(" and a.apassword=") +
           QStringLiteral("?") + QStringLiteral("  ");
}

bool onSqlite(const TRODataSnapModule1 &module) {
    return module.ADOConnection9.settings().provider.trimmed().compare(db::kProviderSqlite, Qt::CaseInsensitive) == 0;
}

// The account a login names, as the count of wrong passwords and of sessions
// knows it. On SQL Server names compare without regard to accents: every
// spelling of an account counts as the one the table holds (the least, should
// several rows answer to it), so no spelling opens a count of its own.
QString accountOf(TRODataSnapModule1 &module, const QString &user) {
    if (onSqlite(module)) return user;
    provider::TQuery q(QStringLiteral("Logquery"), &module.ADOConnection9);
    HeldDataSet held(q);
    q.setStatement(
        QStringLiteral("select min(a.aname) as aname from tuser a where a.aname=?") + accountCollation(false), {user});
    q.Open();
    db::ResultRows &rows = q.Rows();
    const QString found = rows.next() ? fieldText(rows, QStringLiteral("aname")) : QString();
    return found.isEmpty() ? user : found;
}

// A login held back by the count of wrong passwords: the client is told why
// and for how long, as an exception, so false keeps meaning a wrong password.
[[noreturn]] void refuseLogin(const remoting::LoginThrottle::Refusal &r) {
    const bool address = r.by == remoting::LoginThrottle::HeldBy::Address;
    throw remoting::ROException(
        QStringLiteral("Too many wrong passwords %1 (%2 a minute, [LIMITS] %3): try again in %4 s")
            .arg(address ? QStringLiteral("from this address") : QStringLiteral("for this account"))
            .arg(r.limit)
            .arg(address ? QStringLiteral("WrongPasswordsPerIP") : QStringLiteral("WrongPasswordsPerAccount"))
            .arg(qint64(r.wait.count())));
}

} // namespace

// The operations that log their failure answer it all the same: a log that
// cannot be written (the disk that failed the statement is full) must not turn
// the answer into a remote error.
void THTTPChatService::writeLog(const QString &text) const {
    try {
        console_->WriteLog(text);
    } catch (...) {}
}

std::unique_ptr<remoting::Binary> THTTPChatService::SelectData(qint32 PageSize, qint32 PageCurren,
                                                               const QByteArray &FdName, const QByteArray &SelectStr,
                                                               const QByteArray &FromStr, const QByteArray &WhereStr,
                                                               const QByteArray &OrderbyStr, qint32 &CountRows,
                                                               qint32 &CountPage) {
    // In the start-up gap the client is told the server is starting.
    const auto module = requireRODataSnapModule1();
    try {
        provider::TStoredProcDataSet sp1{QStringLiteral("sp1"), module->ADOConnection8};
        provider::TDataSetProvider DataSetProvider7{QStringLiteral("DataSetProvider7"), &sp1};
        HeldDataSet held(sp1);
        db::ClientStatementGuard fence(sp1.Database()); // the fragments are the client's
        sp1.SetCommandText(QStringLiteral("PageShowOne;1"));
        db::StoredProc &proc = sp1.Proc();
        proc.refreshParams();
        proc.paramByName(QStringLiteral("@PageSize")).value = PageSize;
        proc.paramByName(QStringLiteral("@PageCurrent")).value = PageCurren;
        proc.paramByName(QStringLiteral("@FdName")).value = text::fromAnsiChecked(FdName);
        proc.paramByName(QStringLiteral("@fromstr")).value = text::fromAnsiChecked(FromStr);
        proc.paramByName(QStringLiteral("@selectstr")).value = text::fromAnsiChecked(SelectStr);
        proc.paramByName(QStringLiteral("@orderbystr")).value = text::fromAnsiChecked(OrderbyStr);
        proc.paramByName(QStringLiteral("@wherestr")).value = text::fromAnsiChecked(WhereStr);
        sp1.Open();
        const qint32 rows = proc.paramByName(QStringLiteral("@CountRows")).asInteger();
        const qint32 pages = proc.paramByName(QStringLiteral("@CountPage")).asInteger();
        int recsOut = 0;
        const QByteArray packet = DataSetProvider7.GetRecords(-1, recsOut, provider::grMetaData | provider::grReset);
        auto answer = provider::packetToBinary(packet);
        sp1.Close();
        fence.commit();
        CountRows = rows;
        CountPage = pages;
        return answer;
    } catch (const std::exception &e) {
        writeLog(QStringLiteral("SelectData:") + kesta::messageOf(e));
        return nullptr;
    }
}

bool THTTPChatService::Updata(const QByteArray &Updatasql) {
    // In the start-up gap the client is told the server is starting.
    const auto module = requireRODataSnapModule1();
    try {
        provider::TQuery q{QStringLiteral("Logquery"), &module->ADOConnection9};
        HeldDataSet held(q);
        db::ClientStatementGuard fence(q.Database());
        try {
            q.SetCommandText(text::fromAnsiChecked(Updatasql)); // the client's statement, run as sent
            q.ExecSQL();
            q.Close();
            fence.commit();
        } catch (const std::exception &e) {
            if (!fence.holdsWrite()) throw;
            throw kesta::Exception(db::nothingChanged(kesta::messageOf(e)));
        }
        return true;
    } catch (const std::exception &e) {
        writeLog(QStringLiteral("Updata:") + kesta::messageOf(e));
        return false;
    }
}

void THTTPChatService::UpdateData(const remoting::Binary *Delta) {
    const QByteArray packet = provider::packetFromBinary(Delta);
    const auto module = requireRODataSnapModule1();
    provider::TQuery uniQuery5{QStringLiteral("uniQuery5"), &module->ADOConnection5};
    uniQuery5.SetCommandText(module->uniQuery5.CommandText());
    provider::TDataSetProvider DataSetProvider5{QStringLiteral("DataSetProvider5"), &uniQuery5};
    int errorCount = 0;
    DataSetProvider5.ApplyUpdates(packet, 0, errorCount);
    if (errorCount > 0)
        throw kesta::Exception(QStringLiteral("There were %1 errors").arg(errorCount), QStringLiteral("EDBClient"));
}

bool THTTPChatService::Userlogin(const QByteArray &username, const QByteArray &password, QByteArray &lineid,
                                 QByteArray &Calloutadd, QByteArray &Callinadd, QByteArray &IPadd,
                                 QByteArray &Mobileadd, QByteArray &UserType) {
    lineid.clear();
    Calloutadd.clear();
    Callinadd.clear();
    IPadd.clear();
    Mobileadd.clear();
    UserType.clear();
    // Texts the code page cannot carry either way are refused to the client
    // itself: a plain "false" would read as a wrong password. So is an
    // over-long name: the caller's error, not the database's.
    const QString user = text::fromAnsiChecked(username), secret = text::fromAnsiChecked(password);
    checkLength(user, kMaxAgentIdLength, QStringLiteral("The agent id"));
    checkLength(secret, kMaxPasswordLength, QStringLiteral("The password"));
    QString found[5]; // lineid, calloutadd, callinadd, usertype, ipadd
    // In the start-up gap the client is told the server is starting.
    const auto module = requireRODataSnapModule1();
    // Guessing costs time: an address past its share of wrong passwords is
    // refused before anything is looked up, an account past its share before
    // its password is compared.
    remoting::LoginThrottle &logins = *console_->LoginThrottle();
    if (const auto refusal = logins.addressRefusal(Origin())) refuseLogin(*refusal);
    QString account;
    try {
        account = accountOf(*module, user);
    } catch (const std::exception &e) {
        writeLog(QStringLiteral("Userlogin:") + kesta::messageOf(e));
        return false;
    }
    // Until it is said how the check ended, the attempt counts as a failure;
    // a check that could not be made (a database error) counts as nothing.
    remoting::LoginThrottle::Attempt attempt = logins.begin(Origin(), account);
    if (attempt.refusal()) refuseLogin(*attempt.refusal());
    try {
        // A query of its own on Logquery's connection: a login never waits
        // behind a client's Updata that holds Logquery.
        provider::TQuery q(QStringLiteral("Logquery"), &module->ADOConnection9);
        HeldDataSet held(q);
        q.setStatement(userloginStatement(isSqlite(q.Database())), {user, secret});
        q.Open();
        db::ResultRows &rows = q.Rows();
        if (!rows.next()) {
            attempt.failed();
            lineid = QByteArrayLiteral("1");
            return false;
        }
        found[0] = fieldText(rows, QStringLiteral("lineid"));
        found[1] = fieldText(rows, QStringLiteral("calloutadd"));
        found[2] = fieldText(rows, QStringLiteral("callinadd"));
        found[3] = fieldText(rows, QStringLiteral("usertype"));
        found[4] = fieldText(rows, QStringLiteral("ipadd"));
        // "0" stands for true here; false gives the empty text.
        Mobileadd = fieldBoolean(rows, QStringLiteral("mobileadd")) ? QByteArrayLiteral("0") : QByteArray();
    } catch (const std::exception &e) {
        writeLog(QStringLiteral("Userlogin:") + kesta::messageOf(e));
        return false;
    }
    attempt.succeeded();
    QByteArray *const out[5] = {&lineid, &Calloutadd, &Callinadd, &UserType, &IPadd};
    try {
        for (int i = 0; i < 5; ++i) *out[i] = text::toAnsiChecked(found[i]);
    } catch (...) {
        for (QByteArray *o : out) o->clear();
        Mobileadd.clear();
        throw;
    }
    // The session now belongs to this agent: the rest of the service opens to it.
    if (remoting::Session *s = Session()) s->SetAgent(account);
    return true;
}

bool THTTPChatService::SameAccount(const QString &proved, const QString &named) {
    // The same text is the same account in any collation, and SQLite's BINARY
    // knows no other: the database is asked only on SQL Server, about a name
    // spelt otherwise (Login then runs on a worker: see the factory).
    if (proved == named) return true;
    const auto module = requireRODataSnapModule1();
    const QString provider = module->ADOConnection9.settings().provider.trimmed();
    if (provider.compare(db::kProviderSqlite, Qt::CaseInsensitive) == 0) return false;
    provider::TQuery q(QStringLiteral("Logquery"), &module->ADOConnection9);
    HeldDataSet held(q);
    q.setStatement(QStringLiteral("select case when ? = ?") + accountCollation(isSqlite(q.Database())) +
                       QStringLiteral(" then 1 else 0 end as same"),
                   {proved, named});
    q.Open();
    db::ResultRows &rows = q.Rows();
    return rows.next() && fieldValue(rows, QStringLiteral("same")).toInt() == 1;
}

std::unique_ptr<remoting::Binary> THTTPChatService::GetCityinfo(const QByteArray &sqlstr) {
    // In the start-up gap the client is told the server is starting.
    const auto module = requireRODataSnapModule1();
    try {
        provider::TQuery q{QStringLiteral("uniQuery7"), &module->ADOConnection7};
        provider::TDataSetProvider DataSetProvider9{QStringLiteral("DataSetProvider9"), &q};
        HeldDataSet held(q);
        db::ClientStatementGuard fence(q.Database());
        try {
            q.SetCommandText(text::fromAnsiChecked(sqlstr)); // the client's statement, run as sent
            q.Open();
            int recsOut = 0;
            auto answer = provider::packetToBinary(
                DataSetProvider9.GetRecords(-1, recsOut, provider::grMetaData | provider::grReset));
            // What an INSERT ... RETURNING wrote stands only beside its answer.
            q.Close();
            fence.commit();
            return answer;
        } catch (const std::exception &e) {
            if (!fence.holdsWrite()) throw;
            throw kesta::Exception(db::nothingChanged(kesta::messageOf(e)));
        }
    } catch (const std::exception &e) {
        writeLog(QStringLiteral("GetCityinfo:") + kesta::messageOf(e));
        return nullptr;
    }
}

} // namespace norvex
