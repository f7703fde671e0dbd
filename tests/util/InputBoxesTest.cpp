/*
 * Tests the modal input boxes and the MulDiv arithmetic their layout uses. InputQuery and
 * InputQueryMasked block in the box's own event loop, so each test first queues a callback with
 * whenBoxShows(); it finds the box once it is visible, checks its widgets by object name and
 * closes it by a key, a click or reject(). The call's result and value are checked after it
 * returns.
 */
#include "server/console/InputBoxes.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs `answer` on the input box as soon as it is up; the box is modal, so the
// test hands its part over through the event loop.
void whenBoxShows(std::function<void(QDialog *)> answer) {
    // The single shot runs in whatever loop is running, here the box's modal one; while no visible
    // modal dialog is up yet it posts itself again, so the answer runs once the box shows.
    QTimer::singleShot(0, [answer = std::move(answer)]() mutable {
        auto *box = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (box && box->isVisible())
            answer(box);
        else
            whenBoxShows(std::move(answer));
    });
}

// Looks a widget up by object name; the result is null when the box has none of that name and
// type.
template <typename T>
T *child(QDialog *box, const char *name) {
    return box->findChild<T *>(QString::fromLatin1(name));
}

// Halves round away from zero: 7·3/2 = 10.5 gives 11 and −10.5 gives −11, 6/4 = 1.5 gives 2, 5/4 =
// 1.25 gives 1. The last two cases expect −1 for a zero divisor and for 0x7FFFFFFF·2, which is
// beyond int.
TEST(MulDiv, RoundsHalvesAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    const Case cases[] = {
        {180, 6, 4, 270}, {7, 3, 2, 11},   {-7, 3, 2, -11}, {7, -3, 2, -11},        {5, 1, 4, 1},
        {6, 1, 4, 2},     {14, 15, 8, 26}, {1, 1, 0, -1},   {0x7FFFFFFF, 2, 1, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(norvex::MulDiv(c.a, c.b, c.c), c.expected) << c.a << "*" << c.b << "/" << c.c;
}

TEST(InputQueryMasked, TypedTextComesBackOnOk) {
    QString value = QStringLiteral("old");
    bool checked = false;
    whenBoxShows([&](QDialog *box) {
        auto *edit = child<QLineEdit>(box, "Edit");
        auto *label = child<QLabel>(box, "Label");
        // An assertion in the callback only leaves the callback; `checked` then stays false, and
        // the test fails after the call.
        ASSERT_TRUE(edit && label);
        EXPECT_EQ(box->windowTitle(), QStringLiteral("管理员"));
        EXPECT_EQ(label->text(), QStringLiteral("请输入管理员密码:"));
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        // The mask character is seen through the edit's style hint, here '#'.
        EXPECT_EQ(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit), int('#'));
        // The old value starts selected, so the typed text replaces it.
        EXPECT_EQ(edit->selectedText(), QStringLiteral("old")); // typing replaces it
        EXPECT_EQ(edit->maxLength(), 255);
        EXPECT_EQ(child<QPushButton>(box, "OKButton")->text(), QStringLiteral("确定"));
        EXPECT_EQ(child<QPushButton>(box, "CancelButton")->text(), QStringLiteral("取消"));
        checked = true;
        QTest::keyClicks(edit, QStringLiteral("s3cret"));
        // Return presses OK, the box's default button.
        QTest::keyClick(edit, Qt::Key_Return); // the default button
    });
    EXPECT_TRUE(norvex::InputQueryMasked(QStringLiteral("管理员"), QStringLiteral("请输入管理员密码:"), value, u'#'));
    EXPECT_TRUE(checked);
    EXPECT_EQ(value, QStringLiteral("s3cret"));
}

TEST(InputQueryMasked, AtMost255Characters) {
    QString value;
    whenBoxShows([](QDialog *box) {
        // 300 characters are typed; the edit's limit keeps the first 255.
        QTest::keyClicks(child<QLineEdit>(box, "Edit"), QString(300, u'a'));
        QTest::mouseClick(child<QPushButton>(box, "OKButton"), Qt::LeftButton);
    });
    EXPECT_TRUE(norvex::InputQueryMasked(QStringLiteral("c"), QStringLiteral("p"), value, u'*'));
    EXPECT_EQ(value, QString(255, u'a'));
}

TEST(InputQueryMasked, EscCancelAndCloseBoxLeaveValue) {
    // The three ways out are Esc, the Cancel button and the close box; each must return false and
    // keep the value although text was typed.
    const std::function<void(QDialog *)> closers[] = {
        [](QDialog *box) { QTest::keyClick(child<QLineEdit>(box, "Edit"), Qt::Key_Escape); },
        [](QDialog *box) { QTest::mouseClick(child<QPushButton>(box, "CancelButton"), Qt::LeftButton); },
        [](QDialog *box) { box->close(); }, // the close box
    };
    for (const auto &close : closers) {
        QString value = QStringLiteral("kept");
        whenBoxShows([&](QDialog *box) {
            QTest::keyClicks(child<QLineEdit>(box, "Edit"), QStringLiteral("typed"));
            close(box);
        });
        EXPECT_FALSE(norvex::InputQueryMasked(QStringLiteral("c"), QStringLiteral("p"), value, u'*'));
        EXPECT_EQ(value, QStringLiteral("kept"));
    }
}

TEST(InputQueryMasked, LaidOutInAverageCharacterUnits) {
    QString value;
    const QString prompt = QStringLiteral("A rather long prompt that has to wrap over more than one line of the box");
    whenBoxShows([&](QDialog *box) {
        // The layout is in units of a quarter of the average character width and an eighth of its
        // height. With x = 8: the box is 180 units, 360 px; the buttons are 50 units wide at 38
        // and 92 units, so OK ends at 88 and Cancel at 142, leaving 38 units on each side.
        const QSize avg = norvex::MeasureAverageCharSize(box->font());
        const int x = avg.width(), y = avg.height();
        auto *label = child<QLabel>(box, "Label");
        auto *edit = child<QLineEdit>(box, "Edit");
        auto *ok = child<QPushButton>(box, "OKButton");
        auto *cancel = child<QPushButton>(box, "CancelButton");

        EXPECT_EQ(box->width(), norvex::MulDiv(180, x, 4));
        EXPECT_EQ(box->minimumSize(), box->maximumSize()); // fixed size
        EXPECT_EQ(label->pos(), QPoint(norvex::MulDiv(8, x, 4), norvex::MulDiv(8, y, 8)));
        EXPECT_LE(label->width(), norvex::MulDiv(164, x, 4));
        // The long prompt must wrap within 164 units, so the label is taller than one line.
        EXPECT_GT(label->height(), y); // wrapped
        // In pixels, the edit is 5 below the label, the buttons 15 below the edit and the box ends
        // 13 below the buttons.
        EXPECT_EQ(edit->geometry().topLeft(), QPoint(label->x(), label->y() + label->height() + 5));
        EXPECT_EQ(edit->width(), norvex::MulDiv(164, x, 4));
        const QSize button(norvex::MulDiv(50, x, 4), norvex::MulDiv(14, y, 8));
        EXPECT_EQ(ok->geometry(), QRect(QPoint(norvex::MulDiv(38, x, 4), edit->y() + edit->height() + 15), button));
        EXPECT_EQ(cancel->geometry(), QRect(QPoint(norvex::MulDiv(92, x, 4), ok->y()), button));
        EXPECT_EQ(box->height(), cancel->y() + cancel->height() + 13);
        EXPECT_TRUE(ok->isDefault());
        box->reject();
    });
    EXPECT_FALSE(norvex::InputQueryMasked(QStringLiteral("c"), prompt, value, u'*'));
}

TEST(InputQuery, GrowsToShowItsValueWholeWithItsButtonsCentred) {
    // grows: the box is wider than its usual 180 units; whole: the value fits in the edit. The 255
    // wide characters need more than the screen, so the box stops at the screen's width and the
    // text no longer fits.
    const struct {
        QString value;
        bool grows, whole; // whole: the screen holds it
    } cases[] = {
        {QStringLiteral("short"), false, true},
        {QStringLiteral("服务器将在5分钟后关闭维护\r\r请保存你的工作，关闭客户端"), true, true},
        {QString(255, u'宽'), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.toStdString());
        QString value = c.value;
        bool checked = false;
        whenBoxShows([&](QDialog *box) {
            const int x = norvex::MeasureAverageCharSize(box->font()).width();
            auto *edit = child<QLineEdit>(box, "Edit");
            auto *ok = child<QPushButton>(box, "OKButton");
            auto *cancel = child<QPushButton>(box, "CancelButton");
            EXPECT_EQ(box->windowTitle(), QStringLiteral("信息输入"));
            EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
            EXPECT_EQ(edit->text(), c.value);
            EXPECT_EQ(testsupport::showsWholeText(edit), c.whole);
            EXPECT_LE(box->frameGeometry().width(), box->screen()->availableGeometry().width());
            if (c.grows) {
                EXPECT_GT(box->width(), norvex::MulDiv(180, x, 4));
            } else {
                EXPECT_EQ(box->width(), norvex::MulDiv(180, x, 4));
                EXPECT_EQ(edit->width(), norvex::MulDiv(164, x, 4));
            }
            // The edit keeps its margins; the pair of buttons stays in the middle.
            EXPECT_EQ(box->width() - edit->geometry().right() - 1, edit->x());
            // OK's left margin must equal Cancel's right margin within 2 px, leaving room for
            // rounding when the width is odd.
            EXPECT_LE(std::abs(ok->x() + cancel->geometry().right() + 1 - box->width()), 2);
            checked = true;
            box->reject();
        });
        // Rejecting the box returns false and leaves the value as it was passed in.
        EXPECT_FALSE(norvex::InputQuery(QStringLiteral("信息输入"), QStringLiteral("信息"), value));
        EXPECT_TRUE(checked);
        EXPECT_EQ(value, c.value);
    }
}

} // namespace
