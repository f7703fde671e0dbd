#include "platform/mdb/AccessDatabase.h"

#include "platform/Exception.h"

#include <QFileInfo>

#include <mdbtools.h>

#include <vector>

namespace mdb {

namespace {

// libmdb keeps process-wide state (backends, iconv set-up) that it builds when a
// file is opened; opening and closing are kept apart across threads.
std::mutex g_openMutex;

QByteArray nativePath(const QString &path) { return path.toLocal8Bit(); }

} // namespace

struct AccessFile::Handle {
    MdbHandle *mdb = nullptr;
    QString path;
    ~Handle() {
        if (mdb) {
            std::lock_guard lock(g_openMutex);
            mdb_close(mdb);
        }
    }
};

namespace {

class TableReader : public RowReader {
public:
    TableReader(std::shared_ptr<AccessFile::Handle> handle, MdbTableDef *table, const std::vector<int> &columns)
        : handle_(std::move(handle)), table_(table) {
        const std::size_t size = handle_->mdb->bind_size;
        buffers_.resize(columns.size());
        lengths_.resize(columns.size(), 0);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            buffers_[i].assign(size + 1, '\0');
            mdb_bind_column(table_, columns[i], buffers_[i].data(), &lengths_[i]);
        }
        mdb_rewind_table(table_);
    }
    ~TableReader() override { mdb_free_tabledef(table_); }

    bool next(QStringList &values) override {
        // libmdb starts over after the last row; a reader stays at its end.
        if (done_) return false;
        for (auto &b : buffers_) b[0] = '\0';
        if (!mdb_fetch_row(table_)) {
            done_ = true;
            return false;
        }
        values.clear();
        values.reserve(static_cast<qsizetype>(buffers_.size()));
        for (std::size_t i = 0; i < buffers_.size(); ++i) {
            const int len = lengths_[i];
            const char *text = buffers_[i].data();
            values.append(len > 0 ? QString::fromUtf8(text, qstrnlen(text, static_cast<std::size_t>(len)))
                                  : QString::fromUtf8(text));
        }
        return true;
    }

private:
    std::shared_ptr<AccessFile::Handle> handle_; // the file outlives its tables
    MdbTableDef *table_;
    std::vector<std::vector<char>> buffers_;
    std::vector<int> lengths_;
    bool done_ = false;
};

} // namespace

AccessFile::AccessFile(const QString &path) : handle_(std::make_shared<Handle>()) {
    handle_->path = path;
    // libmdb would also say so on stderr; a missing file is an ordinary case here.
    if (!QFileInfo(path).isFile())
        throw kesta::DatabaseError(QStringLiteral("The Access database \"%1\" does not exist.").arg(path));
    {
        std::lock_guard lock(g_openMutex);
        handle_->mdb = mdb_open(nativePath(path).constData(), MDB_NOFLAGS);
    }
    if (!handle_->mdb) throw kesta::DatabaseError(QStringLiteral("Cannot open the Access database \"%1\".").arg(path));
    if (!mdb_read_catalog(handle_->mdb, MDB_TABLE))
        throw kesta::DatabaseError(QStringLiteral("Cannot read the tables of \"%1\".").arg(path));
}

AccessFile::~AccessFile() = default;

QStringList AccessFile::tableNames() const {
    QStringList names;
    GPtrArray *catalog = handle_->mdb->catalog;
    for (guint i = 0; catalog && i < catalog->len; ++i) {
        auto *entry = static_cast<MdbCatalogEntry *>(g_ptr_array_index(catalog, i));
        // System tables ("MSys...") are not the user's data.
        if (entry->object_type == MDB_TABLE && !mdb_is_system_table(entry))
            names.append(QString::fromUtf8(entry->object_name));
    }
    return names;
}

std::unique_ptr<RowReader> AccessFile::select(const QString &table, const QStringList &columns) {
    QByteArray name = table.toUtf8();
    MdbTableDef *def = mdb_read_table_by_name(handle_->mdb, name.data(), MDB_TABLE);
    if (!def) throw kesta::DatabaseError(QStringLiteral("The Access database has no table \"%1\".").arg(table));
    if (!mdb_read_columns(def)) {
        mdb_free_tabledef(def);
        throw kesta::DatabaseError(QStringLiteral("Cannot read the columns of \"%1\".").arg(table));
    }
    std::vector<int> numbers;
    for (const QString &wanted : columns) {
        int found = 0;
        for (guint i = 0; i < def->columns->len; ++i) {
            auto *col = static_cast<MdbColumn *>(g_ptr_array_index(def->columns, i));
            if (QString::fromUtf8(col->name).compare(wanted, Qt::CaseInsensitive) == 0) {
                found = static_cast<int>(i) + 1; // libmdb counts columns from 1
                break;
            }
        }
        if (!found) {
            mdb_free_tabledef(def);
            throw kesta::DatabaseError(QStringLiteral("The table \"%1\" has no column \"%2\".").arg(table, wanted));
        }
        numbers.push_back(found);
    }
    return std::make_unique<TableReader>(handle_, def, numbers);
}

// ---- the connection ------------------------------------------------------------------

AccessConnection::AccessConnection(QString name) : name_(std::move(name)) {}

QString AccessConnection::database() const {
    std::lock_guard lock(mutex_);
    return path_;
}

void AccessConnection::setDatabase(const QString &path) {
    close();
    std::lock_guard lock(mutex_);
    path_ = path;
}

void AccessConnection::open() {
    source(); // raises when the file is not a readable Access database
    open_ = true;
}

void AccessConnection::close() { open_ = false; }

std::unique_ptr<RowSource> AccessConnection::source() const {
    QString path;
    Factory factory;
    {
        std::lock_guard lock(mutex_);
        path = path_;
        factory = factory_;
    }
    if (factory) return factory(path);
    return std::make_unique<AccessFile>(path);
}

void AccessConnection::setFactory(Factory factory) {
    std::lock_guard lock(mutex_);
    factory_ = std::move(factory);
}

} // namespace mdb
