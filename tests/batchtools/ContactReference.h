#pragma once
// The contact import's row steps exactly as first designed: statements built as
// text with the values between quotes, each run on its own and committed by
// itself. The tests compare the import with it row by row, the benchmark times
// it. Values must hold no quote (the text form would break on one).
#include "platform/text/Pinyin.h"
#include "server/batch/Distribution.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVector>

#include <stdexcept>

namespace contactref {

inline QSqlQuery open(QSqlDatabase db, const QString &sql) {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(sql)) throw std::runtime_error(q.lastError().text().toStdString());
    return q;
}

inline bool findSameName(QSqlDatabase db, const QString &name, QString &suffix) {
    if (!open(db, QStringLiteral("Select id from coustinfo where sname ='") + name + u'\'').next()) return false;
    QSqlQuery like =
        open(db, QStringLiteral("Select id from coustinfo where sname like '") + name + QStringLiteral("%'"));
    int n = 0;
    while (like.next()) ++n;
    suffix = QStringLiteral("_00") + QString::number(n);
    return true;
}

inline void lookupGroup(QSqlDatabase db, const QString &group, QString &pid, QString &id) {
    QSqlQuery q = open(db, QStringLiteral("select id,pid from  coustgroup where groupname='") + group + u'\'');
    if (q.next()) {
        id = q.value(0).toString();
        pid = q.value(1).toString();
    } else {
        id = QStringLiteral("6");
        pid = QStringLiteral("0");
    }
}

inline bool hasDuplicatePhone(QSqlDatabase db, QStringList p) {
    for (QString &v : p)
        if (v.isEmpty()) v = QStringLiteral("NU::");
    auto group = [&](const QString &col, const QString &lead, const QString &tail) {
        QString s = lead + u'(' + col + QStringLiteral("='") + p[0];
        for (int i = 1; i < 5; ++i) s += QStringLiteral("') or (") + col + QStringLiteral("='") + p[i];
        return s + tail;
    };
    const QString sql = QStringLiteral("select id from coustinfo where ") +
                        group(QStringLiteral("phone"), {}, QStringLiteral("') ")) +
                        group(QStringLiteral("shouji"), QStringLiteral(" or "), QStringLiteral("')  or ")) +
                        group(QStringLiteral("fax"), QStringLiteral(" "), QStringLiteral("') or ")) +
                        group(QStringLiteral("Otherphone"), QStringLiteral(" "), QStringLiteral("') or ")) +
                        group(QStringLiteral("Otherphone2"), QStringLiteral(" "), QStringLiteral("')"));
    return open(db, sql).next();
}

inline void insertContact(QSqlDatabase db, const QStringList &v21) {
    QString sql = QStringLiteral(
        "insert into coustinfo (SGroup,pid, sName, Company, Dept, Zhiwu, Zhuyin,sfz,  sAddress,  Phone,Shouji, "
        "Fax,  Otherphone,  Otherphone2, QQ, Email,Web, memo,pinyin,credate,creuser) values ('");
    for (int i = 0; i < 21; ++i) {
        sql += v21[i];
        if (i == 20) break;
        // After Dept one blank, after Shouji and Email two.
        sql += i == 4 ? QStringLiteral("', '") : (i == 10 || i == 15) ? QStringLiteral("',  '") : QStringLiteral("','");
    }
    sql += QStringLiteral("') ");
    open(db, sql);
}

inline QString trim(const QString &s) { return norvex::batch::trimControl(s); }

// Runs rows 1..T of a sheet (cells per row, columns 0 to 16); returns the rows stored.
inline int importRows(QSqlDatabase db, const QVector<QStringList> &rows, const norvex::batch::ImportUserArray &users,
                      bool sameNames, bool duplicates) {
    norvex::batch::RowAgentLookup lookup(users);
    int stored = 0;
    for (int p = 1; p <= rows.size(); ++p) {
        const QStringList &c = rows[p - 1];
        const QString agent = lookup.agentOf(p);
        if (c.value(1).isEmpty()) continue;
        QString name = trim(c.value(0)), suffix;
        if (findSameName(db, name, suffix)) {
            if (!sameNames) continue;
            name += suffix;
        }
        QString pid, id;
        lookupGroup(db, trim(c.value(1)), pid, id);
        if (hasDuplicatePhone(
                db, {trim(c.value(9)), trim(c.value(8)), trim(c.value(10)), trim(c.value(11)), trim(c.value(12))}) &&
            !duplicates)
            continue;
        QStringList v{id, pid, name};
        for (int col = 2; col <= 16; ++col) v << trim(c.value(col));
        v << text::pinyinInitials(name) << QDateTime::currentDateTime().toString(Qt::ISODate) << agent;
        insertContact(db, v);
        ++stored;
    }
    return stored;
}

// The table as a comparable text: every column but the id and the time.
inline QStringList contactsOf(QSqlDatabase db) {
    QSqlQuery q = open(
        db,
        QStringLiteral(
            "select SGroup,pid,sName,Company,Dept,Zhiwu,Zhuyin,sfz,sAddress,Phone,Shouji,Fax,Otherphone,Otherphone2,"
            "QQ,Email,Web,memo,pinyin,creuser from coustinfo order by id"));
    QStringList out;
    while (q.next()) {
        QStringList row;
        for (int i = 0; i < 20; ++i) row << q.value(i).toString();
        out << row.join(u'|');
    }
    return out;
}

} // namespace contactref
