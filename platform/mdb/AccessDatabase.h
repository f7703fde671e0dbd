#pragma once
// Read-only access to Access (.mdb) files in place of the Access provider of
// old. The program only ever reads whole tables, so the interface is a row
// source: a table, the columns wanted, and the rows as text. The location
// refresh works on the interface; its tests hand it generated rows.
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace mdb {

// The rows of one select, in the table's order.
class RowReader {
public:
    virtual ~RowReader() = default;
    // The next row's values as text, in the order the columns were asked for
    // (a null value reads as an empty text); false past the last row. Raises
    // kesta::Exception (EDatabaseError) when the file cannot be read.
    virtual bool next(QStringList &values) = 0;
};

class RowSource {
public:
    virtual ~RowSource() = default;
    // The rows of `table` with `columns`; names match without regard to case.
    // Raises kesta::Exception (EDatabaseError) naming what is missing.
    virtual std::unique_ptr<RowReader> select(const QString &table, const QStringList &columns) = 0;
};

// One Access file opened through libmdb. A handle belongs to one thread at a
// time; readers keep the file open for as long as they live.
class AccessFile : public RowSource {
public:
    // Raises kesta::Exception (EDatabaseError) when the file cannot be opened
    // as an Access database.
    explicit AccessFile(const QString &path);
    ~AccessFile() override;
    AccessFile(const AccessFile &) = delete;
    AccessFile &operator=(const AccessFile &) = delete;

    QStringList tableNames() const;
    std::unique_ptr<RowReader> select(const QString &table, const QStringList &columns) override;

    struct Handle;

private:
    std::shared_ptr<Handle> handle_;
};

// The location connection (UniConnection3): a database path and an open
// state. Every user gets a source of its own (source()), so a worker thread
// never shares a handle with the window thread.
class AccessConnection {
public:
    using Factory = std::function<std::unique_ptr<RowSource>(const QString &path)>;

    explicit AccessConnection(QString name);

    const QString &name() const { return name_; }
    QString database() const;
    void setDatabase(const QString &path); // closes the connection first

    // Opens the file once to see that it is a readable Access database; raises
    // like AccessFile when it is not.
    void open();
    void close();
    bool connected() const { return open_; }

    // A fresh source on the database; raises when it cannot be opened.
    std::unique_ptr<RowSource> source() const;

    // Tests put generated rows in place of the file.
    void setFactory(Factory factory);

private:
    QString name_;
    mutable std::mutex mutex_;
    QString path_;
    Factory factory_;
    std::atomic<bool> open_{false};
};

} // namespace mdb
