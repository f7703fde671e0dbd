// The file plumbing beneath the transfers: where a path lies, how many files
// the process keeps open between calls, and the allocator's setting.
#include "platform/os/Allocator.h"
#include "platform/os/FileDescriptor.h"
#include "platform/os/RealPaths.h"
#include "platform/remoting/KeptFiles.h"
#include "tests/support/TestFiles.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <memory>
#include <vector>

namespace {

// Inside is strict and falls on a path-component boundary: the folder itself and a sibling that
// shares its prefix are both outside.
TEST(RealPaths, InsideMeansBelowTheFolderNeverBesideIt) {
    const struct {
        const char *path, *folder;
        bool inside;
    } cases[] = {
        {"/srv/rec/a.wav", "/srv/rec", true},
        {"/srv/rec/2024/a.wav", "/srv/rec", true},
        {"/srv/rec", "/srv/rec", false},              // the folder itself
        {"/srv/recordings/a.wav", "/srv/rec", false}, // a longer name beside it
        {"/srv/re", "/srv/rec", false},
        {"/a.wav", "/", true},
        {"/", "/", false},
        {"/srv/rec/a.wav", "", false}, // a folder that is not set holds nothing
    };
    for (const auto &c : cases)
        EXPECT_EQ(os::isInside(QString::fromUtf8(c.path), QString::fromUtf8(c.folder)), c.inside)
            << c.path << " in " << c.folder;
}

TEST(RealPaths, AnOpenedFileIsWhereItReallyLies) {
    QTemporaryDir served, elsewhere;
    testsupport::writeFile(elsewhere.filePath(QStringLiteral("secret")), "x");
    testsupport::writeFile(served.filePath(QStringLiteral("own")), "x");
    // The link's name lies inside served, but its target is a file in elsewhere.
    ASSERT_TRUE(QFile::link(elsewhere.filePath(QStringLiteral("secret")), served.filePath(QStringLiteral("link"))));
    const QString real = os::realFolder(served.path());
    // Both files are opened before the checks, so opensInside judges the descriptors and not the
    // names.
    const os::FileDescriptor own(served.filePath(QStringLiteral("own")), O_RDONLY);
    const os::FileDescriptor link(served.filePath(QStringLiteral("link")), O_RDONLY);
    ASSERT_TRUE(own.ok() && link.ok());
    EXPECT_TRUE(os::opensInside(own.fd(), real));
    // The descriptor opened through the link resolves to elsewhere, so it is refused even though
    // its name is inside served.
    EXPECT_FALSE(os::opensInside(link.fd(), real));
    // Passing the second resolved folder as an extra allowed place accepts the link's target.
    EXPECT_TRUE(os::opensInside(link.fd(), real, os::realFolder(elsewhere.path())));
}

TEST(KeptFiles, PastTheProcessBoundNoFileIsKeptUntilOneGoes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("part.wav"));
    testsupport::writeFile(path, "bytes");
    const QString real = os::realFolder(dir.path());
    const auto open = [&](int i) {
        return std::make_shared<remoting::KeptFile>(os::openFile(path, O_RDONLY), QString::number(i), path, real);
    };
    std::vector<std::shared_ptr<remoting::KeptFile>> held;
    // These fill the process-wide count exactly up to kMaxHeld, which is still not too many.
    for (int i = 0; i < remoting::KeptFile::kMaxHeld; ++i) held.push_back(open(i));
    ASSERT_FALSE(remoting::KeptFile::tooMany());

    remoting::KeptFiles session;
    // While this file exists the count is kMaxHeld + 1, so keep does not hold it and find returns
    // null.
    session.keep(open(-1)); // one over the bound while it is being kept
    EXPECT_EQ(session.find(QStringLiteral("-1")), nullptr);
    // Releasing the last reference to one held file lowers the count, which leaves room for the
    // next keep.
    held.pop_back();
    session.keep(open(-2));
    EXPECT_NE(session.find(QStringLiteral("-2")), nullptr);
}

TEST(Allocator, BuffersOfAFewMiBComeFromTheHeapOnceTuned) {
    os::tuneAllocatorForTransfers();
    const std::size_t mappedBefore = mallinfo2().hblkhd;
    // 4 << 20 is 4,194,304 bytes; after tuning, hblkhd (the bytes in mmapped blocks) must stay
    // unchanged, so the block came from the heap.
    void *volatile part = std::malloc(4 << 20); // volatile: the call stays
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore);
    std::free(part);
}

} // namespace
