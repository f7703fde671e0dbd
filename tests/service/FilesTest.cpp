// Uploads, downloads, size queries, where client-given names may lead, the
// sharing between calls, and the small fixed operations.
#include "ServiceFixture.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace svctest;

namespace {

// Error text of a refused or missing file: a download's error adds the requested name after it, a
// size query's error is this text alone.
const QString kNotFound = QString::fromUtf8("服务器上找不到录音文件！");

// A file that cannot be opened reads as "(missing)", so it never matches an expected content, not
// even an empty one.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// Parent folders are made first; a failed ASSERT here only returns from this helper, so the
// calling test runs on.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray pattern(int n) {
    QByteArray b(n, Qt::Uninitialized);
    // Byte i is i * 7 + 3 truncated to char, so byte 0 is 3 and byte 1 is 10, which lets a slice
    // taken from the wrong offset show up as a mismatch.
    for (int i = 0; i < n; ++i) b[i] = char(i * 7 + 3);
    return b;
}

// Holds a file the way a running upload call does.
class HeldLikeAnUpload {
public:
    // Opens the file for writing and takes a non-blocking exclusive flock on it; the tests expect
    // the service to treat a file locked this way as one an upload is still writing.
    explicit HeldLikeAnUpload(const QString &path) : fd_(::open(QFile::encodeName(path).constData(), O_WRONLY)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
    }
    // Closing the descriptor releases the lock, so the file becomes usable again when the holder
    // goes out of scope.
    ~HeldLikeAnUpload() { ::close(fd_); }

private:
    int fd_;
};

// Descriptors of this process open on files under folder.
int openUnder(const QString &folder) {
    // The canonical folder plus a trailing separator keeps a sibling such as "ClientRecFilesX"
    // from counting and makes links through symlinked parents compare equal.
    const QString real = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    int n = 0;
    // Each entry of /proc/self/fd is a link to what one descriptor of this process has open;
    // adding the boolean counts those that point under the folder.
    QDirIterator fds(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    while (fds.hasNext()) n += fds.nextFileInfo().symLinkTarget().startsWith(real);
    return n;
}

} // namespace

class ServiceFilesTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(tmp.isValid());
        // The upload root and the recording folder are siblings inside the temporary folder, which
        // the path tests rely on for "../Rec" and for names that escape.
        root = tmp.filePath(QStringLiteral("ClientRecFiles"));
        recordings = tmp.filePath(QStringLiteral("Rec"));
        QDir().mkpath(root);
        QDir().mkpath(recordings);
        // The upload root is handed over with a trailing separator and the recording folder
        // without one, so both spellings are exercised.
        console.setUploadDir(root + QLatin1Char('/'));
        console.setRecordingDir(recordings);
        // The agent is one client with its own session and connection, used by every call of a
        // test unless the test makes more.
        a = agent();
    }
    void TearDown() override {
        a.reset(); // its open connection would hold up the server's stop
        ServiceFixture::TearDown();
    }
    void upload(bool first, const QString &dir, const QString &name, const QByteArray &bytes) {
        // The chunk lives on the stack and is passed by pointer, so the call must not keep or free
        // it.
        Binary chunk(bytes);
        a->svc->uploadchunk(first, dir, name, &chunk);
    }
    // A null answer comes back as "(null)", which no slice of test data equals, so a missing part
    // cannot pass for an empty one.
    QByteArray part(const QByteArray &name, int no, int size) {
        auto b = a->svc->DownloadFilePart(name, no, size);
        return b ? b->bytes() : QByteArray("(null)");
    }

    QTemporaryDir tmp;
    QString root, recordings;
    std::unique_ptr<Agent> a;
};

TEST_F(ServiceFilesTest, ChunksAppendInOrderAndAFirstChunkStartsAfresh) {
    upload(true, QStringLiteral("d"), QStringLiteral("f.wav"), "one-");
    // Chunks that are not first append to what is already there, in the order they were sent.
    upload(false, QStringLiteral("d"), QStringLiteral("f.wav"), "two-");
    upload(false, QStringLiteral("d"), QStringLiteral("f.wav"), "three");
    EXPECT_EQ(readFile(root + QStringLiteral("/d/f.wav")), QByteArray("one-two-three"));
    // A first chunk truncates the file, so a new upload under the same name starts empty.
    upload(true, QStringLiteral("d"), QStringLiteral("f.wav"), "again");
    EXPECT_EQ(readFile(root + QStringLiteral("/d/f.wav")), QByteArray("again"));

    // Not first, existing file: appended to the old content.
    writeFile(root + QStringLiteral("/old.txt"), "old|");
    upload(false, QString(), QStringLiteral("old.txt"), "new");
    EXPECT_EQ(readFile(root + QStringLiteral("/old.txt")), QByteArray("old|new"));

    // Nested folders, with either separator, and wide names.
    const QString name = QString::fromUtf8("录音 1.wav");
    // The folder is given with backslashes, which the service treats as separators, so it lands in
    // nested folders.
    upload(true, QStringLiteral("801\\2024"), name, "x");
    upload(true, QStringLiteral("802/2024/05"), name, "y");
    EXPECT_EQ(readFile(root + QStringLiteral("/801/2024/") + name), QByteArray("x"));
    EXPECT_EQ(readFile(root + QStringLiteral("/802/2024/05/") + name), QByteArray("y"));
}

TEST_F(ServiceFilesTest, UploadNamesStayUnderTheUploadRoot) {
    const struct {
        const char *dir, *name;
    } escapes[] = {
        {"..", "escaped.txt"},        {"a/../..", "escaped.txt"},           {"", "../escaped.txt"},
        {"a", "..\\..\\escaped.txt"}, {"..\\Rec", "escaped.txt"},           {"/abs", "escaped.txt"},
        {"C:\\abs", "escaped.txt"},   {"\\\\server\\share", "escaped.txt"}, {"a", "/abs/escaped.txt"},
    };
    for (const auto &e : escapes) {
        const QString err =
            remoteError([&] { upload(true, QString::fromUtf8(e.dir), QString::fromUtf8(e.name), "x"); });
        // Each refusal is expected to be reported as a failure to create the file.
        EXPECT_TRUE(err.contains(QStringLiteral("Cannot create file")))
            << e.dir << " " << e.name << ": " << err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(tmp.filePath(QStringLiteral("escaped.txt"))));
    EXPECT_FALSE(QFile::exists(recordings + QStringLiteral("/escaped.txt")));

    // The absolute name must neither be rebuilt under the root nor used as given.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/abs/escaped.txt")));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/abs/escaped.txt")));
    EXPECT_TRUE(remoteError([&] {
                    upload(true, QStringLiteral("d"), QString(), "x");
                }).contains(QStringLiteral("The file name is empty.")));

    // ".." that stays inside is fine.
    upload(true, QStringLiteral("a/../b"), QStringLiteral("in.txt"), "2");
    EXPECT_EQ(readFile(root + QStringLiteral("/b/in.txt")), QByteArray("2"));

    // A FIFO where the file should go is refused without waiting for a reader.
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);
    EXPECT_TRUE(remoteError([&] {
                    upload(false, QString(), QStringLiteral("pipe"), "x");
                }).contains(QStringLiteral("Cannot open file")));

    // No data: the error reaches the client and the file stays as it was made.
    EXPECT_TRUE(remoteError([&] {
                    // With no data the call is refused and the message mentions the parameter, yet
                    // the first chunk has already created the file, which therefore exists and is
                    // empty.
                    a->svc->uploadchunk(true, QString(), QStringLiteral("nodata"), nullptr);
                }).contains(QStringLiteral("filedata")));
    EXPECT_EQ(readFile(root + QStringLiteral("/nodata")), QByteArray());
}

TEST_F(ServiceFilesTest, AFileHeldByAnUploadIsNeitherLostNorServed) {
    writeFile(root + QStringLiteral("/busy.wav"), "being written");
    {
        HeldLikeAnUpload hold(root + QStringLiteral("/busy.wav"));
        // While the file is locked, the size query answers -1 instead of raising an error.
        EXPECT_EQ(a->svc->Getfilesizess("busy.wav"), -1);
        EXPECT_TRUE(remoteError([&] { part("busy.wav", 1, 10); }).contains(QStringLiteral("Cannot open file")));
        EXPECT_TRUE(remoteError([&] {
                        // Both a fresh upload and an append are refused, so the locked file is
                        // neither truncated nor extended.
                        upload(true, QString(), QStringLiteral("busy.wav"), "intruder");
                    }).contains(QStringLiteral("Cannot open file")));
        EXPECT_TRUE(remoteError([&] {
                        upload(false, QString(), QStringLiteral("busy.wav"), "intruder");
                    }).contains(QStringLiteral("Cannot open file")));
    }
    // Released, the file still holds its 13 original bytes and reports that size.
    EXPECT_EQ(readFile(root + QStringLiteral("/busy.wav")), QByteArray("being written"));
    EXPECT_EQ(a->svc->Getfilesizess("busy.wav"), 13);
}

TEST_F(ServiceFilesTest, FileErrorsNameTheFileInsideItsFolderNeverWhereTheFolderIs) {
    writeFile(root + QStringLiteral("/d/busy.wav"), "being written");
    writeFile(recordings + QStringLiteral("/held.wav"), "recording");
    writeFile(tmp.filePath(QStringLiteral("secret")), "secret");
    ASSERT_EQ(::mkfifo(QFile::encodeName(root + QStringLiteral("/d/pipe")).constData(), 0600), 0);
    // out.wav inside the upload root is a link to a file outside it.
    ASSERT_EQ(::symlink(QFile::encodeName(tmp.filePath(QStringLiteral("secret"))).constData(),
                        QFile::encodeName(root + QStringLiteral("/out.wav")).constData()),
              0);
    HeldLikeAnUpload busy(root + QStringLiteral("/d/busy.wav")), held(recordings + QStringLiteral("/held.wav"));
    // The recording is named by its full path, yet its error must show only the name inside the
    // recording folder.
    const QByteArray heldRecording = (recordings + QStringLiteral("/held.wav")).toLocal8Bit();
    const struct {
        const char *what;
        std::function<void()> call;
        QString shown;
    } cases[] = {
        {"an upload to a file another call holds",
         [&] { upload(false, QStringLiteral("d"), QStringLiteral("busy.wav"), "x"); },
         QStringLiteral("Cannot open file \"d/busy.wav\"")},
        {"a download of it", [&] { part("d/busy.wav", 1, 10); }, QStringLiteral("Cannot open file \"d/busy.wav\"")},
        {"a recording named by its full path", [&] { part(heldRecording, 1, 10); },
         QStringLiteral("Cannot open file \"held.wav\"")},
        {"a FIFO", [&] { upload(false, QStringLiteral("d"), QStringLiteral("pipe"), "x"); },
         QStringLiteral("Cannot open file \"d/pipe\"")},
        {"a name that leads out", [&] { upload(true, QStringLiteral(".."), QStringLiteral("x.txt"), "x"); },
         QStringLiteral("Cannot create file \"../x.txt\"")},
        {"a link that leads out", [&] { upload(true, QString(), QStringLiteral("out.wav"), "x"); },
         QStringLiteral("Cannot create file \"out.wav\"")},
        {"no file name", [&] { upload(true, QStringLiteral("d"), QString(), "x"); },
         QStringLiteral("Cannot create file \"d/\"")},
    };
    // The temporary folder is checked both as given and as resolved, since either spelling would
    // reveal where the folders lie.
    const QString where = tmp.path(), whereReally = QFileInfo(tmp.path()).canonicalFilePath();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString err = remoteError(c.call);
        EXPECT_TRUE(err.contains(c.shown)) << err.toStdString();
        EXPECT_FALSE(err.contains(where) || err.contains(whereReally)) << err.toStdString();
    }
    // The refused upload through the link left the file outside untouched.
    EXPECT_EQ(readFile(tmp.filePath(QStringLiteral("secret"))), QByteArray("secret"));
}

TEST_F(ServiceFilesTest, ConcurrentUploadsFromSeveralSessionsEachKeepTheirBytes) {
    constexpr int kClients = 4, kChunks = 30;
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        // Each thread makes its own agent, so every upload runs in a session of its own.
        threads.emplace_back([&, c] {
            auto me = agent();
            for (int i = 0; i < kChunks; ++i) {
                // Chunk i of client c holds 1000 + i copies of one letter per client, so bytes
                // from another client are easy to spot.
                Binary chunk(QByteArray(1000 + i, char('a' + c)));
                me->svc->uploadchunk(i == 0, QStringLiteral("c"), QStringLiteral("f%1").arg(c), &chunk);
            }
        });
    }
    for (auto &t : threads) t.join();
    for (int c = 0; c < kClients; ++c) {
        const QByteArray got = readFile(root + QStringLiteral("/c/f%1").arg(c));
        // 30 chunks of 1000 bytes plus 0 + 1 + ... + 29 extra bytes makes 30435 bytes per file.
        EXPECT_EQ(got.size(), kChunks * 1000 + kChunks * (kChunks - 1) / 2);
        // Every byte is the client's own letter, so no chunk of another session landed in this
        // file.
        EXPECT_EQ(got.count(char('a' + c)), got.size());
    }
}

TEST_F(ServiceFilesTest, UploadFinishedTellsTheOtherSessions) {
    auto other = agent();
    a->svc->Login(QStringLiteral("up"));
    other->svc->Login(QStringLiteral("down"));
    // Collecting first drains the notices the logins caused, so only what the upload report causes
    // is left.
    a->collect();
    other->collect();
    // A size above the 32-bit range must reach the other session unchanged.
    a->svc->uploadfinished(QStringLiteral("big.wav"), 5000000000LL, QStringLiteral("801"));
    // The notice reaches the other session as name, size and folder, and the reporting session
    // gets nothing.
    EXPECT_EQ(other->collect(), QStringList{QStringLiteral("file:big.wav:5000000000:801")});
    EXPECT_TRUE(a->collect().isEmpty());
}

TEST_F(ServiceFilesTest, DownloadPartsCoverTheFileFromPartOne) {
    const QByteArray data = pattern(100);
    writeFile(root + QStringLiteral("/p.bin"), data);
    writeFile(root + QStringLiteral("/empty.bin"), QByteArray());
    const struct {
        const char *file;
        int no, size;
        int from, count; // expected slice of data
    } cases[] = {
        {"p.bin", 1, 40, 0, 40},
        {"p.bin", 2, 40, 40, 40},
        {"p.bin", 3, 40, 80, 20},
        {"p.bin", 4, 40, 0, 0},
        {"p.bin", 2, 50, 50, 50},
        {"p.bin", 3, 50, 0, 0},
        {"p.bin", 1, 0, 0, 0},
        {"p.bin", 2, 0, 0, 0},
        {"p.bin", 1, -5, 0, 0},
        {"p.bin", 1, 1000, 0, 100},
        {"empty.bin", 1, 40, 0, 0},
        // Beyond the end, also where 32-bit arithmetic would have wrapped.
        {"p.bin", 100000, 100000, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(part(c.file, c.no, c.size), data.mid(c.from, c.count)) << c.file << " " << c.no << " " << c.size;
    EXPECT_EQ(a->svc->Getfilesizess("p.bin"), 100);
    EXPECT_EQ(a->svc->Getfilesizess("empty.bin"), 0);

    // A part starting before the file is an error, not a guess.
    for (auto [no, size] : {std::pair{0, 40}, std::pair{-2147483647, 2}})
        EXPECT_TRUE(remoteError([&] { part("p.bin", no, size); }).contains(QStringLiteral("PartNo=%1").arg(no)));
}

// A download's session keeps its file open between parts. Whatever happens to
// the file between two parts, the next part shows the file as it is when that
// part is read: never bytes kept from before, never bytes past its end, and
// never a file the name no longer leads to inside the folders. Parts of 64 KiB
// go out from the file's pages, smaller ones are read.
TEST_F(ServiceFilesTest, EachPartShowsTheFileAsItIsWhenThePartIsRead) {
    // The secret lies outside both served folders; the links made below point at it.
    const QString secret = tmp.filePath(QStringLiteral("secret.wav"));
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    writeFile(secret, QByteArray(300000, 's'));
    QDir().mkpath(outside);
    // The file is opened with the given mode: read-write rewrites the bytes in place on the same
    // file, append adds at its end.
    const auto write = [](const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode) {
        QFile f(path);
        ASSERT_TRUE(f.open(mode));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    const auto move = [](const QString &from, const QString &to) {
        ASSERT_EQ(::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()), 0);
    };
    // Marks a part that must be refused instead of read; it compares unequal to every data slice.
    const QByteArray refused("(refused)");

    // Both sizes run the same cases, so the path that sends from the file's pages and the path
    // that reads into memory are both checked.
    for (const int size : {64 * 1024, 1000}) {
        // before holds three parts and other three parts of a different byte, and more holds half
        // a part to append.
        const QByteArray before = pattern(3 * size), other(3 * size, 'n'), more(size / 2, 'm');
        const struct {
            const char *change;
            std::function<void(const QString &dir, const QString &path)> apply;
            QByteArray part2, part3, part4; // what the parts after the change hold
        } cases[] = {
            {"rewritten in place",
             [&](const QString &, const QString &p) { write(p, other, QIODevice::ReadWrite); },
             other.mid(size, size),
             other.mid(2 * size, size),
             {}},
            {"replaced by another file",
             [&](const QString &d, const QString &p) {
                 write(d + QStringLiteral("/new"), other, QIODevice::WriteOnly);
                 // Renaming over the path swaps in another file under the same name while the
                 // session still holds the old one open; the parts after it must come from the new
                 // file.
                 move(d + QStringLiteral("/new"), p);
             },
             other.mid(size, size),
             other.mid(2 * size, size),
             {}},
            {"truncated inside the second part",
             [&](const QString &, const QString &p) {
                 // Truncating to one part plus 10 bytes leaves part 2 with 10 bytes and parts 3
                 // and 4 empty.
                 ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), size + 10), 0);
             },
             before.mid(size, 10),
             {},
             {}},
            {"grown", [&](const QString &, const QString &p) { write(p, more, QIODevice::Append); },
             before.mid(size, size), before.mid(2 * size, size), more},
            {"removed", [&](const QString &, const QString &p) { QFile::remove(p); }, refused, refused, refused},
            {"replaced by a link out of the folder",
             [&](const QString &, const QString &p) {
                 QFile::remove(p);
                 link(secret, p);
             },
             refused, refused, refused},
            {"moved out, its folder replaced by a link to where it went",
             [&](const QString &d, const QString &) {
                 const QString away = outside + QStringLiteral("/moved-%1").arg(size);
                 // The whole folder moves out of the root and a link with the folder's name points
                 // to where it went, so the name still reaches the file but only through a link
                 // leading out.
                 move(d, away);
                 link(away, d);
             },
             refused, refused, refused},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(QStringLiteral("%1, parts of %2").arg(QString::fromUtf8(c.change)).arg(size).toStdString());
            // Each case gets a folder of its own, numbered by its place in the table, so no case
            // sees another's leftovers.
            const QString dir = root + QStringLiteral("/change-%1-%2").arg(size).arg(&c - cases);
            const QString path = dir + QStringLiteral("/rec.wav");
            writeFile(path, before);
            // The name is the path relative to the upload root, for example
            // "change-1000-0/rec.wav", as a client would send it.
            const QByteArray name = QFile::encodeName(QFileInfo(path).fileName())
                                        .prepend(QFile::encodeName(QDir(root).relativeFilePath(dir)) + '/');
            // Reading part 1 before the change makes the session open the file and keep it for the
            // parts that follow.
            ASSERT_EQ(part(name, 1, size), before.mid(0, size));
            c.apply(dir, path);
            const QByteArray expected[] = {c.part2, c.part3, c.part4};
            for (int no = 2; no <= 4; ++no) {
                const QByteArray &want = expected[no - 2];
                // A refused part must give exactly the refusal text and the requested name.
                if (want == refused)
                    EXPECT_EQ(remoteError([&] { part(name, no, size); }), kNotFound + QString::fromUtf8(name)) << no;
                else
                    EXPECT_EQ(part(name, no, size), want) << "part " << no;
            }
        }
    }
    // No change let a part write through to the secret, which keeps its 300000 bytes.
    EXPECT_EQ(readFile(secret), QByteArray(300000, 's'));
}

// Chunks of every size land where they belong, the large ones written from the
// request's own bytes; a download running beside the upload sees each part as
// soon as it is written.
TEST_F(ServiceFilesTest, UploadedChunksLandInOrderAndDownloadAsWritten) {
    const QByteArray data = pattern(500 * 1024 + 7);
    // Chunk sizes fall below, at and above the 64 KiB part size, so both ways of writing a chunk
    // are used.
    const qsizetype chunks[] = {1000, 200 * 1024, 7, 70 * 1024, 64 * 1024};
    constexpr int kPart = 64 * 1024;
    qsizetype sent = 0;
    int nextPart = 1;
    for (qsizetype c : chunks) {
        upload(sent == 0, QStringLiteral("rt"), QStringLiteral("r.wav"), data.mid(sent, c));
        sent += c;
        // After each chunk every part that now lies wholly inside the sent bytes is fetched at
        // once; after 201800 bytes, for example, parts 1 to 3 (196608 bytes) are fetched and part
        // 4 waits.
        for (; qsizetype(nextPart) * kPart <= sent; ++nextPart)
            ASSERT_EQ(part("rt/r.wav", nextPart, kPart), data.mid(qsizetype(nextPart - 1) * kPart, kPart)) << nextPart;
    }
    // The remaining bytes go as the last chunk, bringing the file to its full 512007 bytes.
    upload(false, QStringLiteral("rt"), QStringLiteral("r.wav"), data.mid(sent));
    EXPECT_EQ(readFile(root + QStringLiteral("/rt/r.wav")), data);
    QByteArray whole;
    // Eight parts already reach past 512007 bytes, so part 8 is short and part 9 empty, and
    // together they must equal the data.
    for (int no = 1; no <= 9; ++no) whole += part("rt/r.wav", no, kPart);
    EXPECT_EQ(whole, data);
}

// An upload's session keeps its file open between chunks; whatever happens to
// the file between two chunks, the next chunk goes where the name leads now,
// and never through a link out of the upload root.
TEST_F(ServiceFilesTest, EachChunkGoesWhereTheNameLeadsWhenItIsWritten) {
    const QString secret = tmp.filePath(QStringLiteral("secret.wav"));
    const QString outside = tmp.filePath(QStringLiteral("outside"));
    writeFile(secret, "secret");
    QDir().mkpath(outside);
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    // At 100 KiB the chunk is large enough to be written from the request's own bytes.
    const QByteArray chunk(100 * 1024, 'c'); // written from the request's own bytes
    const QByteArray refused("(refused)");
    const struct {
        const char *change;
        std::function<void(const QString &dir, const QString &path)> apply;
        QByteArray after; // the file once the next chunk is in
    } cases[] = {
        {"nothing", [](const QString &, const QString &) {}, "first|" + chunk},
        {"removed", [](const QString &, const QString &p) { QFile::remove(p); }, chunk},
        {"replaced by another file",
         [&](const QString &d, const QString &p) {
             writeFile(d + QStringLiteral("/other"), "other|");
             ASSERT_EQ(::rename(QFile::encodeName(d + QStringLiteral("/other")).constData(),
                                QFile::encodeName(p).constData()),
                       0);
         },
         "other|" + chunk},
        {"truncated",
         [](const QString &, const QString &p) { ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), 2), 0); },
         "fi" + chunk},
        {"replaced by a link out of the folder",
         [&](const QString &, const QString &p) {
             QFile::remove(p);
             link(secret, p);
         },
         refused},
        {"its folder moved out and replaced by a link to where it went",
         [&](const QString &d, const QString &) {
             const QString away = outside + QLatin1Char('/') + QFileInfo(d).fileName();
             ASSERT_EQ(::rename(QFile::encodeName(d).constData(), QFile::encodeName(away).constData()), 0);
             link(away, d);
         },
         refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        // Each case uploads into a folder of its own, numbered by its place in the table.
        const QString dirName = QStringLiteral("up-%1").arg(&c - cases);
        const QString dir = root + QLatin1Char('/') + dirName, path = dir + QStringLiteral("/u.wav");
        upload(true, dirName, QStringLiteral("u.wav"), "first|");
        c.apply(dir, path);
        // Both link cases must be refused with the message about leading outside the upload
        // folder.
        if (c.after == refused) {
            EXPECT_TRUE(remoteError([&] {
                            upload(false, dirName, QStringLiteral("u.wav"), chunk);
                        }).contains(QStringLiteral("The name leads outside the upload folder.")));
        } else {
            upload(false, dirName, QStringLiteral("u.wav"), chunk);
            EXPECT_EQ(readFile(path), c.after);
        }
    }
    EXPECT_EQ(readFile(secret), "secret");
    // No link case left a new file directly in the outside folder.
    EXPECT_TRUE(QDir(outside).entryList({QStringLiteral("*.wav")}, QDir::Files).isEmpty());
    // A folder moved out still holds only the first chunk, so the refused chunk went nowhere.
    for (const QString &moved : QDir(outside).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        EXPECT_EQ(readFile(outside + QLatin1Char('/') + moved + QStringLiteral("/u.wav")), "first|")
            << moved.toStdString();
}

// A large part goes out from the file's pages as the system sends it. Another
// program cutting the file short meanwhile ends that answer early and closes
// its connection: the client never gets bytes from past the end, and the
// server serves on.
TEST_F(ServiceFilesTest, AFileCutShortWhileItsPartIsOnItsWayEndsOnlyThatAnswer) {
    // 64 MiB is far more than the socket buffers hold, so the answer is still being sent when the
    // file is cut.
    constexpr int kPart = 64 << 20; // far more than the connection's buffers hold
    const QString path = root + QStringLiteral("/cut.wav");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Resizing without writing makes a sparse file of one part plus 10 bytes.
        ASSERT_TRUE(f.resize(kPart + 10)); // sparse
    }
    // The request is built and sent by hand over a raw socket, so the test can cut the file while
    // the answer is still arriving.
    BinMessage m;
    m.InitializeRequestMessage(kHTTPChatLibraryName, kHTTPChatServiceName, QStringLiteral("DownloadFilePart"));
    m.WriteAnsiString(QStringLiteral("Filename"), "cut.wav");
    m.WriteInteger(QStringLiteral("PartNo"), 1);
    m.WriteInteger(QStringLiteral("PartSize"), kPart);
    const QByteArray body = m.WriteToStream();
    // One HTTP POST to the /BIN path on the fixture's port, with the binary message as its body.
    const QByteArray request =
        "POST /BIN HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
        body;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A receive timeout turns a stalled server into a failed read instead of a hung test.
    const timeval guard{60, 0}; // a hang guard only
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.constData(), std::size_t(request.size()), 0), request.size());
    // The answer has begun: the part is made and refers to the file's pages.
    char first;
    // Peeking waits for the first byte of the answer without taking it, so the answer has begun
    // before the file is cut.
    ASSERT_EQ(::recv(fd, &first, 1, MSG_PEEK), 1);
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 0), 0);

    QByteArray got;
    char buf[1 << 16];
    // Reads until the server closes the connection, or until an error or the timeout.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    ::close(fd);
    const qsizetype headersEnd = got.indexOf("\r\n\r\n");
    ASSERT_GT(headersEnd, 0);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200"));
    // The declared length exceeds the part itself because the body carries the message framing
    // around the bytes.
    const qsizetype declared = got.mid(got.indexOf("Content-Length: ") + 16).split('\r').front().toLongLong();
    EXPECT_GT(declared, kPart);
    // Fewer body bytes than declared means the server ended the answer early and closed the
    // connection.
    EXPECT_LT(got.size() - headersEnd - 4, declared); // cut short, the connection closed

    // The server still answers calls after the cut answer.
    EXPECT_EQ(a->svc->Sum(2, 3), 5);
    // The file is now empty, so a new read gives an empty part.
    EXPECT_EQ(part("cut.wav", 1, 100), QByteArray()); // the file as it is now
}

// A session keeps at most a few files open between parts, lets a file go at
// the part that reaches its end, and closes what it holds when it ends.
TEST_F(ServiceFilesTest, ASessionHoldsAFewFilesOpenAndLetsThemGo) {
    for (int i = 0; i < 6; ++i) writeFile(root + QStringLiteral("/held/%1.wav").arg(i), pattern(1000));
    // Part 1 of 100 bytes does not reach the end of any of the six 1000-byte files, so each is a
    // candidate for staying open.
    for (int i = 0; i < 6; ++i) part(QStringLiteral("held/%1.wav").arg(i).toUtf8(), 1, 100);
    // The answer of each call has gone out once the next call on the same
    // connection is read: nothing of a part is in flight any more.
    a->svc->Sum(1, 1);
    // Only four of the six files stay open.
    EXPECT_EQ(openUnder(root), 4);
    // Part 10 of 100 bytes covers bytes 900 to 999, the end of the file, so the session lets that
    // file go.
    part("held/5.wav", 10, 100); // the last part
    a->svc->Sum(1, 1);
    EXPECT_EQ(openUnder(root), 3);
    // A file held open between parts is not locked, so the size query still works.
    EXPECT_EQ(a->svc->Getfilesizess("held/4.wav"), 1000); // held open, not locked
    // Ending the session closes every file it holds; the following call gives the server time to
    // handle that before the count.
    sessions.DeleteSession(a->id);
    a->svc->Sum(1, 1);
    EXPECT_EQ(openUnder(root), 0);

    // An upload's file is kept until the upload is reported finished.
    upload(true, QStringLiteral("held"), QStringLiteral("up.wav"), "1");
    upload(false, QStringLiteral("held"), QStringLiteral("up.wav"), "2");
    EXPECT_EQ(openUnder(root), 1);
    EXPECT_EQ(a->svc->Getfilesizess("held/up.wav"), 2); // held open, not locked
    // Reporting the upload finished closes its file.
    a->svc->uploadfinished(QStringLiteral("up.wav"), 2, QStringLiteral("held"));
    EXPECT_EQ(openUnder(root), 0);
}

TEST_F(ServiceFilesTest, SymbolicLinksThatLeadOutOfAServedFolderAreRefused) {
    const QString secret = tmp.filePath(QStringLiteral("secret.txt"));
    writeFile(secret, "secret");
    const QString elsewhere = tmp.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(elsewhere);
    writeFile(elsewhere + QStringLiteral("/inner.wav"), "inner");
    writeFile(root + QStringLiteral("/real.wav"), "real");
    const auto link = [](const QString &target, const QString &at) {
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0);
    };
    // In both folders: a link to a file outside, and a folder link to outside.
    link(secret, root + QStringLiteral("/up-link.wav"));
    link(secret, recordings + QStringLiteral("/rec-link.wav"));
    link(elsewhere, root + QStringLiteral("/updir"));
    link(elsewhere, recordings + QStringLiteral("/recdir"));
    // A link that stays inside is a file of the folder like any other.
    link(root + QStringLiteral("/real.wav"), root + QStringLiteral("/inside-link.wav"));

    const QByteArray rec = QFile::encodeName(recordings);
    for (const QByteArray &name :
         {QByteArray("up-link.wav"), QByteArray("updir/inner.wav"), rec + "/rec-link.wav", rec + "/recdir/inner.wav"}) {
        SCOPED_TRACE(name.toStdString());
        // Downloads through an outward link are refused with the missing-file text and the name;
        // size queries get the text alone.
        EXPECT_EQ(remoteError([&] { part(name, 1, 1000); }), kNotFound + QString::fromUtf8(name));
        EXPECT_EQ(remoteError([&] { a->svc->Getfilesizess(name); }), kNotFound);
    }
    EXPECT_EQ(part("inside-link.wav", 1, 1000), "real");

    // Uploads through a link neither truncate nor append to the file outside.
    for (const auto &[dir, name] : {std::pair{QString(), QStringLiteral("up-link.wav")},
                                    std::pair{QStringLiteral("updir"), QStringLiteral("inner.wav")},
                                    std::pair{QStringLiteral("updir"), QStringLiteral("new.wav")}}) {
        SCOPED_TRACE((dir + QLatin1Char('/') + name).toStdString());
        // Both a first chunk and an append are refused, so the file outside is neither truncated
        // nor extended.
        for (bool first : {true, false})
            EXPECT_TRUE(remoteError([&] {
                            upload(first, dir, name, "evil");
                        }).contains(QStringLiteral("The name leads outside the upload folder.")));
    }
    EXPECT_EQ(readFile(secret), "secret");
    EXPECT_EQ(readFile(elsewhere + QStringLiteral("/inner.wav")), "inner");
    // No new file appeared in the folder the link points to.
    EXPECT_FALSE(QFileInfo::exists(elsewhere + QStringLiteral("/new.wav")));
}

TEST_F(ServiceFilesTest, OnlyTheUploadRootAndTheRecordingFolderAreServed) {
    writeFile(tmp.filePath(QStringLiteral("secret.txt")), "secret");
    writeFile(recordings + QStringLiteral("/2024/r.wav"), "recording");
    writeFile(root + QStringLiteral("/u/up.wav"), "upload");
    QDir().mkpath(root + QStringLiteral("/folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(recordings + QStringLiteral("/pipe")).constData(), 0600), 0);

    const QByteArray rec = QFile::encodeName(recordings);
    const QByteArray up = QFile::encodeName(root);
    const struct {
        QByteArray name;
        QByteArray content; // empty: answered as missing
    } cases[] = {
        {"u/up.wav", "upload"},
        {"u\\up.wav", "upload"},
        {up + "/u/up.wav", "upload"},
        {rec + "/2024/r.wav", "recording"},
        {rec + "\\2024\\r.wav", "recording"},
        {"../Rec/2024/r.wav", "recording"}, // relative to the upload root, inside the recordings
        {"../secret.txt", ""},
        {"u/../../secret.txt", ""},
        {QFile::encodeName(tmp.filePath(QStringLiteral("secret.txt"))), ""},
        {rec + "/../secret.txt", ""},
        {"/etc/passwd", ""},
        {"missing.wav", ""},
        {"folder", ""},
        {rec + "/pipe", ""}, // no regular file: must not stall the worker either
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        if (!c.content.isEmpty()) {
            EXPECT_EQ(part(c.name, 1, 1000), c.content);
            // The size query agrees with the number of bytes the download gave.
            EXPECT_EQ(a->svc->Getfilesizess(c.name), c.content.size());
        } else {
            EXPECT_EQ(remoteError([&] { part(c.name, 1, 1000); }), kNotFound + QString::fromUtf8(c.name));
            EXPECT_EQ(remoteError([&] { a->svc->Getfilesizess(c.name); }), kNotFound);
        }
    }
}

TEST_F(ServiceFilesTest, FilesOf2GiBOrMoreAndOversizedPartsAreRefusedClearly) {
    const QString big = recordings + QStringLiteral("/big.wav"), edge = recordings + QStringLiteral("/edge.wav");
    // One file of exactly 2 GiB and one a byte short of it, both sparse.
    for (auto [path, size] : {std::pair{big, qint64(1) << 31}, std::pair{edge, (qint64(1) << 31) - 1}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size)); // sparse
    }
    const QByteArray bigName = QFile::encodeName(big), edgeName = QFile::encodeName(edge);
    // At 2 GiB both the size query and a download are refused with an error naming the limit.
    EXPECT_TRUE(remoteError([&] { a->svc->Getfilesizess(bigName); }).contains(QStringLiteral("2GB")));
    EXPECT_TRUE(remoteError([&] { part(bigName, 1, 10); }).contains(QStringLiteral("2GB")));

    EXPECT_EQ(a->svc->Getfilesizess(edgeName), 2147483647);
    // Part 1073741824 of 2 bytes starts at 2147483646, the last byte of the file, so it holds one
    // zero byte.
    EXPECT_EQ(part(edgeName, 1073741824, 2), QByteArray(1, '\0')); // the last byte
    // The next part starts at 2147483648, past the end, and is empty.
    EXPECT_EQ(part(edgeName, 1073741825, 2), QByteArray());
    // One response never carries more than 64 MiB.
    EXPECT_TRUE(remoteError([&] { part(edgeName, 1, 128 << 20); }).contains(QString::fromUtf8("过大")));
    // A part of exactly 64 MiB is still allowed; part 2 starts at 64 MiB, well inside the file.
    EXPECT_EQ(part(edgeName, 2, 64 << 20).size(), 64 << 20);
}

TEST_F(ServiceFilesTest, TheUploadRootIsReadAtEveryCall) {
    // The answer is the upload folder exactly as configured, trailing separator included.
    EXPECT_EQ(a->svc->Getrecdir(), root + QLatin1Char('/'));
    const QString moved = tmp.filePath(QStringLiteral("Moved"));
    // The console setting takes effect on the very next call.
    console.setUploadDir(moved); // no trailing separator: still a folder of its own
    EXPECT_EQ(a->svc->Getrecdir(), moved);
    upload(true, QStringLiteral("d"), QStringLiteral("m.wav"), "moved");
    // Without a trailing separator the folder still gets one of its own, so the file lands in
    // Moved/d instead of beside it.
    EXPECT_EQ(readFile(moved + QStringLiteral("/d/m.wav")), QByteArray("moved"));
    EXPECT_EQ(part("d/m.wav", 1, 100), QByteArray("moved"));
}

TEST_F(ServiceFilesTest, SmallOperationsGiveTheirFixedAnswers) {
    const struct {
        qint32 a, b, sum;
    } sums[] = {{2, 3, 5}, {2147483647, 1, -2147483647 - 1}, {-2147483647 - 1, -1, 2147483647}, {-7, 7, 0}};
    for (const auto &s : sums) EXPECT_EQ(a->svc->Sum(s.a, s.b), s.sum) << s.a << "+" << s.b;

    // The server's clock as a date and time of its zone, which runs on from
    // one call to the next (the wire's own tests check how it travels).
    const QDateTime first = a->svc->GetServerTime(), second = a->svc->GetServerTime();
    EXPECT_TRUE(first.isValid());
    // The time comes back as a local date and time, and a later call never gives an earlier time.
    EXPECT_EQ(first.timeSpec(), Qt::LocalTime);
    EXPECT_LE(first, second);

    // Both calls, the one with empty arguments too, answer "100"; the console records the
    // arguments of each call in order.
    EXPECT_EQ(a->svc->MobileCall("13800000000", "8001", "1"), QByteArray("100"));
    EXPECT_EQ(a->svc->MobileCall("", "", ""), QByteArray("100"));
    EXPECT_EQ(console.mobileSeen(),
              (QList<QStringList>{{QStringLiteral("13800000000"), QStringLiteral("8001"), QStringLiteral("1")},
                                  {QString(), QString(), QString()}}));

    // The output arguments start non-empty so the test can see that the call clears them.
    QByteArray rec = "old", dir = "old";
    // The lookup fails and empties both outputs.
    EXPECT_FALSE(a->svc->GetRecFile("801", "13800000000", "2024-05-17", rec, dir));
    EXPECT_TRUE(rec.isEmpty());
    EXPECT_TRUE(dir.isEmpty());

    DeltaApply deltas;
    deltas.Add()->setProviderName("prov");
    // The array is passed by a pointer reference, so the call may hand back another array than the
    // one given.
    DeltaApply *var = &deltas;
    a->svc->ApplyUpdatess(var);
    // Only an array handed back in place of the local one is taken over and freed, so the stack
    // object is never deleted.
    std::unique_ptr<DeltaApply> back(var != &deltas ? var : nullptr);
    ASSERT_EQ(var->Count(), 1);
    // Whichever array comes back holds the one element with the provider name sent.
    EXPECT_EQ(var->ItemAt(0)->ProviderName(), QByteArray("prov"));
}
